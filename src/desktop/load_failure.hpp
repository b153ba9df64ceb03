// What a window shows when a page of the service fails to load after start-up (the service
// went away, the network dropped): the program's own Vietnamese page with a way to try
// again, instead of the engine's English error page.
#pragma once

#include <string>

#include "desktop/app.hpp"
#include "platform/shell/shell.hpp"

namespace mirvale {

namespace url {
class Url;
}

// The page shown in a window other than "main" in place of a service page that failed:
// the unreachable text and a "Thử lại" button that loads the page again.
std::string load_failure_page();

// What one window's handler remembers: the page it last sent the boot page back to.
struct LoadFailures {
  std::string sent_to_boot;
};

// The window's load-failed handler. A page outside the service is left to the engine
// (false). In "main" the boot page comes back, with its check, countdown and retry, and
// takes the window back to the page that failed once the service answers (unless a
// sign-in link already left a target for it); any other window shows load_failure_page
// in place of the page, and so does "main" when the page that fails is the one it was just
// sent back to: a service that answers the boot page's check but not that page would
// otherwise send the window round for ever. UI thread.
bool on_load_failed(shell::Shell& shell, const SiteConfig& site, LoadFailures& failures, shell::Window& window,
                    const url::Url& url);

}  // namespace mirvale
