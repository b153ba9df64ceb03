// The one place that makes application windows: the main window, popups for a page's
// window-open request and the windows of the open_window command all get the same web
// view set-up (user agent, theme, page scripts, navigation, new-window and download
// handlers). The print window is built elsewhere; of all this it gets only the handlers
// (install_policies), so that its document can lead it nowhere the others cannot go.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace mirvale {

struct App;
struct SiteConfig;

// Every window label the program gives and the texts and sizes fixed for its windows.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kDefaultTitle = "Mirvale";
inline constexpr std::string_view kBootPage = "index.html";
inline constexpr shell::Size kMainSize{1320, 860};
inline constexpr shell::Size kPopupSize{1100, 800};
inline constexpr shell::Size kOpenWindowSize{1240, 820};
inline constexpr shell::Size kMinInnerSize{760, 520};
// The title the print document sets when it is ready; never a real page title.
inline constexpr std::string_view kPrintReadyTitle = "__MVN_PRINT_READY__";
// Where the page scripts expect the allowed host names as a JavaScript array.
inline constexpr std::string_view kHostsPlaceholder = "__MVN_HOSTS__";

struct WindowSpec {
  // An absolute URL, or an application path such as "index.html" (`app_path` true)
  // served from the embedded assets.
  std::string url;
  bool app_path = false;
  // The request of a page's window-open call, for popups only.
  std::optional<shell::PopupFeatures> features;
  std::string label;
  std::string title;
  double width = 0;
  double height = 0;
};

// Builds a window from `spec` with the set-up every application window shares. Call on
// the UI thread, after App is managed. The shell's error is returned as it stands; each
// caller words it.
std::expected<shell::Window*, std::string> build_app_window(shell::Shell& shell, WindowSpec spec);

// The navigation, deep-link, new-window and download handlers of every window, `site`
// being what the new-window handler compares requests with.
void install_policies(shell::Shell& shell, SiteConfig site, shell::WindowOptions& options);

// The main window: "main" on the boot page, titled "Mirvale", 1320 x 860, centred.
std::expected<shell::Window*, std::string> open_main_window(shell::Shell& shell);

// The number for the next "pop{}" or "w{}" label. Popups and open_window windows share
// one sequence starting at 1; a number taken for a failed build is not reused.
std::uint32_t next_window_number(App& app);

// The window appearance for a settings theme name: dark, light, or none (follow the
// system) for "auto" and anything else.
std::optional<shell::Theme> window_theme(std::string_view theme_name);

// `script` with every __MVN_HOSTS__ replaced by the hosts as a compact JSON array.
std::string inject_hosts(std::string_view script, const std::vector<std::string>& hosts);

// Copies a page's title into the title of its window (every window but "main").
void on_title_changed(shell::Window& window, const std::string& title);

}  // namespace mirvale
