// How the program configures the window shell: facilities, schemes, the IPC handlers,
// the setup hook and the window and run events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/setup.hpp"
#include "desktop/startup_values.hpp"
#include "platform/shell/shell.hpp"

namespace mirvale::context {
struct ApplicationContext;
}

namespace mirvale {

// The boot page's background (its `--bg`), light and dark: every web view shows it until its
// page paints, so that a window opens in the boot page's colour instead of grey or white.
inline constexpr shell::Rgb kBootBackgroundLight{0xee, 0xf1, 0xf8};
inline constexpr shell::Rgb kBootBackgroundDark{0x0b, 0x0d, 0x16};

// What the configuration takes from the application context.
struct ContextHooks {
  std::string app_id;
  std::string app_name;
  std::optional<shell::RawImage> default_window_icon;
  std::vector<std::string> deep_link_schemes;
  std::function<shell::Status(const shell::IpcCallView&)> check_access;
  std::function<std::optional<shell::SchemeResponse>(std::string_view path)> app_assets;
};

// The identifier, the default window icon, the deep-link schemes, the grant check and the
// asset lookup of the context, which the hooks keep alive. The boot page carries the placeholder
// `__MVN_ORIGIN__`, which the asset lookup replaces with `origin`, so that one set of
// embedded files serves every build of the program.
ContextHooks context_hooks(std::shared_ptr<const context::ApplicationContext> context,
                           std::string origin);

// The page with every `__MVN_ORIGIN__` replaced by the origin.
std::string fill_origin(std::string page, std::string_view origin);

// The deep-link schemes the context's configuration names ("ferrolin").
std::vector<std::string> deep_link_schemes(const context::ApplicationContext& context);

// The whole configuration. `captures` move into the setup hook, which runs setup_app with
// them once.
shell::ShellConfig make_shell_config(SetupCaptures captures, ContextHooks hooks,
                                     HttpClientFactory make_client = http::Client::create);

}  // namespace mirvale
