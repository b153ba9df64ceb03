// What a web view may load, what happens to a page's request for a new window, and how a
// URL is handed to the system. Everything that leaves the service's pages goes through
// here: in-page navigations, window-open requests (target "_blank" links included) and
// the commands that open a link outside the program.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "platform/shell/shell.hpp"

namespace mirvale {

namespace url {
class Url;
}

// Google's account sign-in host: its sign-in pages run in the system browser, never in a
// window of the program, and come back through the sign-in deep link.
inline constexpr std::string_view kGoogleSigninHost = "accounts.google.com";

// Evaluated in "main" after a Google sign-in page went to the system browser: the boot
// page's sign-in button comes back and its message says where to look.
inline constexpr std::string_view kSigninNoticeScript =
    "(function(){try{var b=document.getElementById('lgg');if(b)b.disabled=false;var "
    "m=document.getElementById('lgm');if(m){m.textContent='Đã mở trang đăng nhập Google trong "
    "trình duyệt. Đăng nhập xong, Mirvale sẽ tự vào tài khoản.';m.classList.add('ok')}}catch(e){}})"
    "();";

// The popups one window may hold open at a time. The service opens a window beside its page
// for one document, chat or photo at a time, and nobody works with more than a handful side
// by side; a page that keeps opening them (a third-party frame, or another site's page that
// had one click) is held at this many, about 75 MiB of windows and web views, instead of
// filling the memory (150 empty popups took 1.1 GiB).
inline constexpr std::size_t kMaxOpenPopups = 10;

// The texts a page gets when a URL cannot be handed to the system.
inline constexpr std::string_view kOpenLinkFailed = "Không mở được liên kết: ";
inline constexpr std::string_view kLinkNotOpenable = "Liên kết này không mở được.";

// True when `url` is a page of the service: https (or http when the service itself runs
// on http) on one of site.hosts, compared ignoring ASCII case. Port, credentials and path
// play no part. Pure; any thread.
bool is_allowed_url(const SiteConfig& site, const url::Url& url);

// True for Google's sign-in pages: https on kGoogleSigninHost exactly, with a path that
// starts with one of the sign-in prefixes (byte-wise, case-sensitive). Pure; any thread.
bool is_google_signin(const url::Url& url);

// Hands `url` to the system's default handler when its scheme is one the program lets
// out (tel, sms, http, zalo, https, mailto); otherwise refuses with kLinkNotOpenable.
// A failing opener gives kOpenLinkFailed and its text. UI thread.
std::expected<void, std::string> open_external_url(shell::Shell& shell, const url::Url& url);

// The navigation handler of every application window: true lets the web view load `url`.
// Links for the system go there and are blocked here, as is the deep-link scheme. UI thread.
bool on_navigation(shell::Shell& shell, const url::Url& url);

// True when the document at `page_url` is one of the program's: a page of the service, or
// the program's own application pages. Pure; any thread.
bool is_own_page(const SiteConfig& site, std::string_view page_url);

// The deep-link handler of every application window: a sign-in link that the top document
// of a window followed, honoured (handle_deep_links) only when `page_url`, the page that
// followed it, is a page of the service. Anything else is dropped silently. UI thread.
void on_deep_link_navigation(shell::Shell& shell, const url::Url& link, std::string_view page_url);

// The new-window handler of every application window: the window built for a page's
// window-open request, or nullptr to deny it. `site` is the copy taken when the
// requesting window was built. A page that is not one of the program's (is_own_page)
// gets nothing, not even the system's browser, unless the user's own click or key made
// the request; no window holds more than kMaxOpenPopups open popups. UI thread.
shell::Window* on_new_window(shell::Shell& shell, const SiteConfig& site, const url::Url& url,
                             shell::PopupFeatures features);

}  // namespace mirvale
