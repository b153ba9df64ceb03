// The saved state of windows between runs: one JSON object per window label in a file of the
// configuration folder. Kept free of GTK so that it reads and writes plain values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mirvale::shell::gtk {

// Sizes and places are in GTK's application pixels, the unit in which GTK reports a
// window's size and place and in which it sizes and moves a window again, whatever the
// screen's scale: a file written at a scale of 2 is restored at the same size.
struct SavedWindowState {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

inline constexpr std::size_t kMaxWindowStateBytes = 64 * 1024;

using SavedWindowStates = std::map<std::string, SavedWindowState, std::less<>>;

// Parses the file's text; entries that are not objects with a positive size, or that hold
// a number beyond an int or only one of x and y, are skipped, and text that is not JSON
// gives no entries (a damaged file must not stop the start).
SavedWindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const SavedWindowStates& states);

class WindowStateFile {
 public:
  WindowStateFile() = default;
  explicit WindowStateFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // A missing or unreadable file, or one larger than kMaxWindowStateBytes, gives no entries.
  SavedWindowStates load() const;
  // Writes as the settings file is written (temporary file, flush, rename, flush of the
  // folder), creating the folder first. Answers the error text on failure.
  std::optional<std::string> save(const SavedWindowStates& states) const;

 private:
  std::filesystem::path path_;
};

}  // namespace mirvale::shell::gtk
