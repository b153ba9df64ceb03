#include "desktop/navigation.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/deep_link.hpp"
#include "desktop/window_factory.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace mirvale {

namespace {

bool is_one_of(std::string_view scheme, std::initializer_list<std::string_view> schemes) {
  for (std::string_view s : schemes) {
    if (scheme == s) return true;
  }
  return false;
}

// Schemes a window loads in place. "ipc" and "asset" load nothing here (the IPC travels
// as WebKit user messages) but stay allowed, as the service's pages were written against
// a shell that used them.
constexpr std::array<std::string_view, 8> kLoadInPlace = {
    "ipc", "data", "blob", "about", "mvapp", "asset", "javascript", "mvprint"};

// Links that belong to the phone, messaging, mail and chat programs.
constexpr std::array<std::string_view, 4> kToSystem = {"tel", "sms", "zalo", "mailto"};

void hand_to_system(shell::Shell& shell, const url::Url& url) {
  // Inside the handlers a refused or failed hand-over shows nothing: the page stays.
  (void)open_external_url(shell, url);
}

void show_signin_notice(shell::Shell& shell) {
  if (shell::Window* main = shell.window(kMainLabel)) (void)main->eval(kSigninNoticeScript);
}

}  // namespace

bool is_allowed_url(const SiteConfig& site, const url::Url& url) {
  const std::string_view scheme = url.scheme_view();
  if (scheme != "https" && scheme != "http") return false;
  const std::optional<std::string> host = url.host();
  if (!host) return false;
  bool listed = false;
  for (const std::string& allowed : site.hosts) {
    if (text::iequals_ascii(*host, allowed)) {
      listed = true;
      break;
    }
  }
  if (!listed) return false;
  if (scheme == "https") return true;
  // Plain http only counts when the service itself is served that way (a local test
  // service); against an https service it would let a downgraded page in.
  return site.origin.starts_with("http://");
}

bool is_google_signin(const url::Url& url) {
  if (url.scheme_view() != "https") return false;
  if (url.hostname_view() != kGoogleSigninHost) return false;
  const std::string_view path = url.path_view();
  for (std::string_view prefix : {"/o/oauth2", "/signin", "/v3/signin", "/ServiceLogin"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::expected<void, std::string> open_external_url(shell::Shell& shell, const url::Url& url) {
  if (!is_one_of(url.scheme_view(), {"tel", "sms", "http", "zalo", "https", "mailto"}))
    return std::unexpected(std::string(kLinkNotOpenable));
  if (auto opened = shell.open_default(url.href()); !opened)
    return std::unexpected(std::string(kOpenLinkFailed) + opened.error());
  return {};
}

bool on_navigation(shell::Shell& shell, const url::Url& url) {
  const std::string_view scheme = url.scheme_view();
  for (std::string_view s : kLoadInPlace) {
    if (scheme == s) return true;
  }
  if (scheme == "http") return true;
  if (scheme == "https") {
    if (!is_google_signin(url)) return true;
    // Google refuses sign-in inside embedded web views; the system browser completes it
    // and the service sends the user back through the deep link.
    hand_to_system(shell, url);
    show_signin_notice(shell);
    return false;
  }
  for (std::string_view s : kToSystem) {
    if (scheme == s) {
      hand_to_system(shell, url);
      return false;
    }
  }
  // The deep-link scheme is blocked here like any other: the shell reports a deep link
  // that a page followed to on_deep_link_navigation, which knows the page.
  return false;
}

bool is_own_page(const SiteConfig& site, std::string_view page_url) {
  auto page = url::parse(page_url);
  if (!page) return false;
  return page->scheme_view() == "mvapp" || is_allowed_url(site, *page);
}

void on_deep_link_navigation(shell::Shell& shell, const url::Url& link, std::string_view page_url) {
  std::shared_ptr<App> app = shell.app();
  if (!app) return;
  // A sign-in link signs the user in or shows a failure in "main", so it is honoured only
  // from the service's own top page (its sign-in buttons). From any other page, or from a
  // frame (which the shell never reports), it could sign the user into someone else's
  // account or put someone else's words on the service's failure page.
  auto page = url::parse(page_url);
  if (!page || !is_allowed_url(app->site, *page)) return;
  handle_deep_links(shell, {link.href()});
}

shell::Window* on_new_window(shell::Shell& shell, const SiteConfig& site, const url::Url& url,
                             shell::PopupFeatures features) {
  // Windows opened by script (after an await included) are there for the service's pages.
  // Any other page, wherever a link took the window, opens windows and links only when the
  // user asks with a click or a key: otherwise it could open them without end.
  if (!features.user_gesture && !is_own_page(site, features.opener_url)) return nullptr;
  // "about:blank" opens a window too: pages open an empty window first and fill it or
  // send it somewhere afterwards, and they keep the handle to it.
  if (url.href() == "about:blank" || is_allowed_url(site, url)) {
    if (features.open_popups >= kMaxOpenPopups) return nullptr;
    std::shared_ptr<App> app = shell.app();
    if (!app) return nullptr;
    WindowSpec spec;
    spec.url = url.href();
    spec.features = std::move(features);
    spec.label = "pop" + std::to_string(next_window_number(*app));
    spec.title = std::string(kDefaultTitle);
    spec.width = kPopupSize.width;
    spec.height = kPopupSize.height;
    auto built = build_app_window(shell, std::move(spec));
    if (!built) {
      std::string line = "không mở được cửa sổ mới: " + built.error() + "\n";
      std::fputs(line.c_str(), stderr);
      return nullptr;
    }
    return *built;
  }
  if (is_one_of(url.scheme_view(), {"tel", "http", "https", "mailto"})) hand_to_system(shell, url);
  // Denied: the request's references to the opener go with `features`.
  return nullptr;
}

}  // namespace mirvale
