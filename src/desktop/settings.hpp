// The user's persisted settings: defaults, the lenient reader of settings.json, its exact
// file form and the save procedure used by the settings_set command.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"

namespace mirvale {

// An explicit window appearance; no value means "follow the system".
enum class Theme { Light, Dark };

// theme "auto", dl_dir empty.
Settings default_settings();

// True exactly for "auto", "light" and "dark" (byte for byte: no trimming, case matters).
bool is_valid_theme(std::string_view theme);

// "light" and "dark" force that appearance; every other text, "auto" included, gives none.
std::optional<Theme> parse_theme(std::string_view theme);

// A copy of the settings in force; the store's lock is held only for the copy.
Settings settings_snapshot(const SettingsStore& store);

// Reads settings.json once at start-up. Never fails: any problem with the file gives
// default_settings() for the whole file; an unknown theme becomes "auto".
Settings load_settings(const std::filesystem::path& file);
// The same reader on the file's text.
Settings settings_from_text(std::string_view text);

// Appends the file form: four lines of pretty JSON, keys theme then dl_dir, no line feed
// after the closing brace.
void serialize_settings(const Settings& settings, std::string& out);

// Writes `settings` to store.file through a new temporary file beside it and a rename, creating the
// folder when it is missing. Leaves store.current alone. The error is
// "Không lưu được cài đặt: " followed by the system's description.
std::expected<void, std::string> save_settings(const SettingsStore& store,
                                               const Settings& settings);

}  // namespace mirvale
