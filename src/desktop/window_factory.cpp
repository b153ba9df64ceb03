#include "desktop/window_factory.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "desktop/app.hpp"
#include "desktop/load_failure.hpp"
#include "desktop/navigation.hpp"
#include "desktop/settings.hpp"
#include "downloads/webview_download.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "scripts/scripts.hpp"

namespace mirvale {

std::optional<shell::Theme> window_theme(std::string_view theme_name) {
  std::optional<Theme> theme = parse_theme(theme_name);
  if (!theme) return std::nullopt;
  return *theme == Theme::Dark ? shell::Theme::Dark : shell::Theme::Light;
}

std::expected<shell::Window*, std::string> build_app_window(shell::Shell& shell, WindowSpec spec) {
  std::shared_ptr<App> app = shell.app();
  // Setup registers App before it opens the first window, and every caller waits for it;
  // should one not, its window is refused rather than the program ended.
  if (!app) return std::unexpected(std::string("App is not managed yet"));
  SiteConfig site = app->site;
  const bool is_main = spec.label == kMainLabel;

  shell::WindowOptions options;
  options.label = std::move(spec.label);
  options.url = std::move(spec.url);
  options.app_path = spec.app_path;
  options.title = std::move(spec.title);
  options.inner_size = {spec.width, spec.height};
  options.min_inner_size = kMinInnerSize;
  options.user_agent = app->user_agent;
  options.theme = window_theme(settings_snapshot(app->settings_store).theme);
  // The bridge talks to the page's own code, so it belongs to the top frame only; the
  // print shim must also catch window.print() of embedded frames.
  options.scripts.push_back({inject_hosts(bridge_script(), site.hosts), shell::ScriptFrames::MainFrameOnly});
  options.scripts.push_back({inject_hosts(print_shim_script(), site.hosts), shell::ScriptFrames::AllFrames});
  options.center = is_main;
  if (spec.features) {
    if (spec.features->position) options.position = spec.features->position;
    if (spec.features->size) options.inner_size = *spec.features->size;
    // The shell creates the popup's web view related to the opener and then lets the
    // request's references go with the features.
    options.popup = std::move(spec.features);
  }

  install_policies(shell, std::move(site), options);
  // The main window keeps its own title whatever page it shows.
  if (!is_main) options.on_title_changed = on_title_changed;

  return shell.build_window(std::move(options));
}

void install_policies(shell::Shell& shell, SiteConfig site, shell::WindowOptions& options) {
  shell::Shell* handle = &shell;
  options.on_navigation = [handle](const url::Url& url) { return on_navigation(*handle, url); };
  options.on_deep_link = [handle](const url::Url& link, const std::string& page_url) {
    on_deep_link_navigation(*handle, link, page_url);
  };
  options.on_load_failed = [handle, site, failures = std::make_shared<LoadFailures>()](shell::Window& window,
                                                                                    const url::Url& url) {
    return on_load_failed(*handle, site, *failures, window, url);
  };
  options.on_new_window = [handle, site = std::move(site)](const url::Url& url, shell::PopupFeatures features) {
    return on_new_window(*handle, site, url, std::move(features));
  };
  options.on_download = [handle](shell::Window& window, shell::DownloadEvent& event) {
    return on_webview_download(*handle, window, event);
  };
}

std::expected<shell::Window*, std::string> open_main_window(shell::Shell& shell) {
  WindowSpec spec;
  spec.url = std::string(kBootPage);
  spec.app_path = true;
  spec.label = std::string(kMainLabel);
  spec.title = std::string(kDefaultTitle);
  spec.width = kMainSize.width;
  spec.height = kMainSize.height;
  return build_app_window(shell, std::move(spec));
}

std::uint32_t next_window_number(App& app) { return app.window_seq.fetch_add(1) + 1; }

std::string inject_hosts(std::string_view script, const std::vector<std::string>& hosts) {
  json::Value array = json::Value::array();
  for (const std::string& host : hosts) array.push_back(host);
  std::string hosts_json = json::dump_compact(array);
  if (hosts_json.empty()) hosts_json = "[]";

  std::string out;
  out.reserve(script.size() + hosts_json.size());
  std::size_t from = 0;
  for (std::size_t at; (at = script.find(kHostsPlaceholder, from)) != std::string_view::npos;
       from = at + kHostsPlaceholder.size()) {
    out.append(script.substr(from, at - from));
    out.append(hosts_json);
  }
  out.append(script.substr(from));
  return out;
}

void on_title_changed(shell::Window& window, const std::string& title) {
  if (title == kPrintReadyTitle) return;
  std::string_view trimmed = text::trim(title);
  // A failed title change leaves the old title, which is all there is to do about it.
  (void)window.set_title(trimmed.empty() ? kDefaultTitle : trimmed);
}

}  // namespace mirvale
