/*
 * Converts saved window states between JSON text and a map keyed by label, and loads and saves
 * that text at one path. Loading runs from load through parse_window_states to entry_state, which
 * judges each entry alone, so a bad one does not cost the others. Saving writes the whole map, so
 * a label left out of it is absent from the new text.
 */
#include "platform/gtk/window_state.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/fs/atomic_file.hpp"

namespace mirvale::shell::gtk {

namespace {

using nlohmann::json;

// A member of the wrong type counts as absent; a number beyond what a
// window coordinate can hold makes the whole entry unusable.
struct Damaged {};

template <typename T>
std::optional<T> member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  } else {
    if (!it->is_number_integer()) return std::nullopt;
    // Checked before the signed read, which would turn a value above the signed 64-bit range into
    // a negative one: 2^64 - 1 would come out as -1 and pass.
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) throw Damaged{};
      return static_cast<int>(value);
    }
    const auto value = it->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) throw Damaged{};
    return static_cast<int>(value);
  }
}

std::optional<SavedWindowState> entry_state(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  try {
    SavedWindowState s;
    auto width = member<int>(entry, "width");
    auto height = member<int>(entry, "height");
    if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    s.width = *width;
    s.height = *height;
    s.x = member<int>(entry, "x");
    s.y = member<int>(entry, "y");
    // A coordinate of the wrong type reads as absent, so a text x beside a numeric y drops the
    // entry here.
    if (s.x.has_value() != s.y.has_value()) return std::nullopt;
    s.maximized = member<bool>(entry, "maximized").value_or(false);
    // A flag that is missing or not a boolean takes its default and does not cost the entry.
    s.visible = member<bool>(entry, "visible").value_or(true);
    s.decorated = member<bool>(entry, "decorated").value_or(true);
    s.fullscreen = member<bool>(entry, "fullscreen").value_or(false);
    return s;
  } catch (const Damaged&) {
    return std::nullopt;
  }
}

}  // namespace

SavedWindowStates parse_window_states(std::string_view text) {
  SavedWindowStates states;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends in the same empty result as a top-level array.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return states;
  for (const auto& [label, entry] : doc.items())
    if (auto state = entry_state(entry)) states.emplace(label, *state);
  return states;
}

std::string serialize_window_states(const SavedWindowStates& states) {
  json doc = json::object();
  for (const auto& [label, s] : states) {
    json entry = json::object();
    entry["width"] = s.width;
    entry["height"] = s.height;
    // Left out when unset, which entry_state reads back as no position.
    if (s.x) entry["x"] = *s.x;
    if (s.y) entry["y"] = *s.y;
    entry["maximized"] = s.maximized;
    entry["visible"] = s.visible;
    entry["decorated"] = s.decorated;
    entry["fullscreen"] = s.fullscreen;
    doc[label] = std::move(entry);
  }
  return doc.dump(2) + "\n";
}

SavedWindowStates WindowStateFile::load() const {
  // A few windows take a few hundred bytes; anything much larger is not this program's file.
  const auto text = mirvale::fs::read_small_file(path_, kMaxWindowStateBytes);
  if (!text) return {};
  return parse_window_states(*text);
}

std::optional<std::string> WindowStateFile::save(const SavedWindowStates& states) const {
  // The result is inverted here: an empty optional means success.
  if (auto saved = mirvale::fs::replace_file(path_, serialize_window_states(states)); !saved) return saved.error();
  return std::nullopt;
}

}  // namespace mirvale::shell::gtk
