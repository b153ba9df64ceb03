// The setup step: runs once on the UI thread when the shell's event loop is ready, and
// turns the start-up values into the running application (App, menu bar, deep-link
// listener, main window). Writes no file and creates no folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/startup_values.hpp"
#include "platform/http/client.hpp"
#include "platform/shell/shell.hpp"

namespace mirvale {

// Builds the one HTTP client; tests hand in their own.
using HttpClientFactory =
    std::function<std::expected<std::shared_ptr<http::Client>, std::string>(http::ClientOptions)>;

// The client's settings: the web views' user agent, 20 s to connect, 90 s between reads.
http::ClientOptions http_client_options(const std::string& user_agent);

// The client for `user_agent` (http_client_options), built with `make_client` on a thread
// of its own ahead of setup, so that libcurl's loading and set-up and the proxy look-up run
// while the shell starts, not on the UI thread before the main window. `start` begins the
// build (later calls do nothing). `factory` is what setup calls: it hands out that client,
// starting the build if nobody has and waiting for it if it is not ready yet; a call with
// other settings builds a client of its own. Whoever holds the last copy of either waits,
// when it goes, for a build still under way.
struct EarlyHttpClient {
  std::function<void()> start;
  HttpClientFactory factory;
};
EarlyHttpClient early_http_client(const std::string& user_agent,
                                  HttpClientFactory make_client = http::Client::create);

// The user's download folder, else "Downloads" in the home folder, else the temporary
// folder; then the sub-folder "Mirvale".
std::filesystem::path default_download_dir(const shell::Paths& paths);

// The body of the setup hook. An error ends the process (the shell reports it).
shell::Status setup_app(shell::Shell& shell, SetupCaptures captures,
                        const HttpClientFactory& make_client = http::Client::create);

}  // namespace mirvale
