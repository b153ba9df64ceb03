#include "desktop/settings.hpp"


#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/fs/atomic_file.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace mirvale {

namespace {

constexpr std::string_view kSaveError = "Không lưu được cài đặt: ";

// The file holds two short texts; one much larger is damaged, and counts as unreadable.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

std::unexpected<std::string> save_error(std::string_view cause) {
  return std::unexpected(std::string(kSaveError) + std::string(cause));
}


// Copies the string member `name` into `out` when present; false when it is not a string.
bool take_member(const json::Value& object, const char* name, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The array form reads by position: [theme, dl_dir], either may be missing.
bool take_element(const json::Value& array, std::size_t index, std::string& out) {
  if (index >= array.size()) return true;
  if (!array[index].is_string()) return false;
  out = array[index].get<std::string>();
  return true;
}

std::optional<Settings> settings_from(const json::Value& value) {
  Settings s = default_settings();
  if (value.is_object()) {
    if (take_member(value, "theme", s.theme) && take_member(value, "dl_dir", s.dl_dir)) return s;
  } else if (value.is_array() && value.size() <= 2) {
    if (take_element(value, 0, s.theme) && take_element(value, 1, s.dl_dir)) return s;
  }
  return std::nullopt;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, the whole of `s`.
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') ++i;
  else if (digits() == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// No number means anything to this reader: where one stands, the file either gives the
// defaults (a known member, an array element) or the member is skipped. The JSON reader,
// though, refuses a well-formed number beyond a double's range (1e400) as an overflow,
// which would reset every setting over a member the program does not even know. So every
// well-formed number outside strings is read as 0; a malformed one stays and still fails.
std::string numbers_as_zero(std::string_view text) {
  constexpr std::string_view kNumberChars = "-+.0123456789eE";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = text.find_first_not_of(kNumberChars, i);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view run = text.substr(i, end - i);
      out.append(is_json_number(run) ? std::string_view("0") : run);
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::optional<Settings> parse_settings(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // Only the two known members must not repeat; unknown ones are skipped, repeats and all.
  static const json::DuplicateRule rule{{"theme", "dl_dir"}, false};
  const auto value = json::parse_strict_unique(numbers_as_zero(text), rule);
  if (!value) return std::nullopt;
  return settings_from(*value);
}

}  // namespace

Settings default_settings() {
  return Settings{"auto", ""};
}

bool is_valid_theme(std::string_view theme) {
  return theme == "auto" || theme == "light" || theme == "dark";
}

std::optional<Theme> parse_theme(std::string_view theme) {
  if (theme == "dark") return Theme::Dark;
  if (theme == "light") return Theme::Light;
  return std::nullopt;
}

Settings settings_snapshot(const SettingsStore& store) {
  std::lock_guard guard(store.lock);
  return store.current;
}

Settings settings_from_text(std::string_view text) {
  Settings s = parse_settings(text).value_or(default_settings());
  if (!is_valid_theme(s.theme)) s.theme = "auto";
  // A path cannot hold a NUL: the system would see only the part before it, a different
  // folder from the one the file names ("/tmp\0/x" would open all of /tmp). Such a folder
  // is unusable, so it counts as absent, as settings_set refuses it.
  if (s.dl_dir.find('\0') != std::string::npos) s.dl_dir.clear();
  return s;
}

Settings load_settings(const std::filesystem::path& file) {
  const auto content = fs::read_small_file(file, kMaxSettingsBytes);
  if (!content) return default_settings();
  return settings_from_text(*content);
}

void serialize_settings(const Settings& settings, std::string& out) {
  json::Ordered object;
  object["theme"] = settings.theme;
  object["dl_dir"] = settings.dl_dir;
  out += json::dump_pretty(object);
}

std::expected<void, std::string> save_settings(const SettingsStore& store,
                                               const Settings& settings) {
  std::string bytes;
  serialize_settings(settings, bytes);
  if (auto saved = mirvale::fs::replace_file(store.file, bytes); !saved) return save_error(saved.error());
  return {};
}

}  // namespace mirvale
