// The commands that reach one system facility or change the settings.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/navigation.hpp"
#include "desktop/settings.hpp"
#include "desktop/window_factory.hpp"
#include "downloads/download_table.hpp"
#include "downloads/file_names.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace mirvale::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxTitleChars = 100;
constexpr std::size_t kMaxBodyChars = 400;
constexpr std::int64_t kMaxBadge = 99999;

constexpr std::string_view kInvalidUrl = "Địa chỉ không hợp lệ.";
constexpr std::string_view kOnlyDownloadFolder = "Chỉ mở được thư mục tải về của Mirvale.";
constexpr std::string_view kInvalidSettings = "Dữ liệu cài đặt không hợp lệ.";
constexpr std::string_view kInvalidTheme = "Giao diện không hợp lệ.";
constexpr std::string_view kNoSuchFolder = "Thư mục tải về không tồn tại trên máy.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A member of the settings patch as text; anything but a string counts as empty.
std::optional<std::string> patch_text(const json::Value& patch, const char* key) {
  auto it = patch.find(key);
  if (it == patch.end()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : std::string();
}

// True when every component of `base` starts `path`: "/a/b" is inside "/a" and is "/a"
// itself, "/a/bc" is not inside "/a/b". Both must be canonical.
bool is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// "file://" and the path with every byte outside the URL's unreserved set and "/"
// percent-encoded, so that any file name survives the opener.
std::string file_uri(const fs::path& path) {
  return "file://" + text::percent_encode(path.native(), "-._~/");
}

}  // namespace

Answer notify(shell::Shell& shell, const std::string& title, const std::string& body) {
  auto shown = shell.notify(std::string(text::cut_chars(title, kMaxTitleChars)),
                            std::string(text::cut_chars(body, kMaxBodyChars)));
  if (!shown) return std::unexpected("Không hiện được thông báo: " + shown.error());
  return "true";
}

Answer open_external(shell::Shell& shell, App&, const std::string& url) {
  auto parsed = url::parse(text::trim(url));
  if (!parsed) return fail(kInvalidUrl);
  if (auto opened = open_external_url(shell, *parsed); !opened) return std::unexpected(opened.error());
  return "true";
}

// A page may only show what it downloaded: the path must lead, after every symbolic link
// is followed, to the effective download folder or something inside it.
Answer open_path(shell::Shell& shell, App& app, const std::string& path) {
  const fs::path folder = resolve_dl_dir(app.settings_store);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Không tạo được thư mục tải về: " + io_error_text(ec));

  const std::string_view trimmed = text::trim(path);
  // The system calls would stop at a NUL byte and see another path than the one checked.
  if (trimmed.find('\0') != std::string_view::npos) return fail(kOnlyDownloadFolder);
  const fs::path target = trimmed.empty() ? folder : fs::path(trimmed);
  for (const fs::path& part : target) {
    if (part == "..") return fail(kOnlyDownloadFolder);
  }

  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return fail(kOnlyDownloadFolder);
  const fs::path real_target = fs::canonical(target, ec);
  if (ec) return fail(kOnlyDownloadFolder);
  if (!is_within(real_target, real_folder)) return fail(kOnlyDownloadFolder);

  // What was checked is what gets opened: the canonical path, never the page's text.
  const bool is_folder = fs::is_directory(target, ec);
  auto opened = is_folder ? shell.open_default(file_uri(real_target)) : shell.reveal(real_target);
  if (!opened) return std::unexpected("Không mở được thư mục: " + opened.error());
  return "true";
}

Answer set_badge(shell::Shell& shell, std::int64_t n) {
  if (shell.window(kMainLabel)) {
    std::optional<std::int64_t> count;
    if (n > 0) count = std::min(n, kMaxBadge);
    (void)shell.set_badge(count);
  }
  return "true";
}

Answer settings_set(shell::Shell& shell, App& app, const json::Value& patch) {
  const std::string old_theme = settings_snapshot(app.settings_store).theme;
  if (!patch.is_object()) return fail(kInvalidSettings);
  Settings next = settings_snapshot(app.settings_store);

  // The theme is checked first, so when both members are bad the page hears about it.
  if (auto theme = patch_text(patch, "theme")) {
    if (!is_valid_theme(*theme)) return fail(kInvalidTheme);
    next.theme = std::move(*theme);
  }
  if (auto dl_dir = patch_text(patch, "dl_dir")) {
    const std::string_view trimmed = text::trim(*dl_dir);
    if (trimmed.empty()) {
      next.dl_dir.clear();
    } else {
      std::error_code ec;
      // A NUL byte would make the check look at a shorter path than the one stored.
      const bool usable = trimmed.front() == '/' && trimmed.find('\0') == std::string_view::npos &&
                          fs::is_directory(fs::path(trimmed), ec);
      if (!usable) return fail(kNoSuchFolder);
      next.dl_dir = std::string(trimmed);
    }
  }

  // The file first: when it cannot be written, the settings in force stay as they were.
  if (auto saved = save_settings(app.settings_store, next); !saved) return std::unexpected(saved.error());
  {
    std::lock_guard lock(app.settings_store.lock);
    app.settings_store.current.theme = next.theme;
    app.settings_store.current.dl_dir = next.dl_dir;
  }
  if (next.theme != old_theme) {
    const std::optional<shell::Theme> theme = window_theme(next.theme);
    for (shell::Window* window : shell.windows()) (void)window->set_theme(theme);
  }
  return settings_get(app);
}

}  // namespace mirvale::commands
