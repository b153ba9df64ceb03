/*
 * Places windows by plain rectangle arithmetic, keeping no state between calls. Both work_area_for
 * and fit_saved_state rank the usable areas by shared pixels, but only the first falls back on
 * distance: a saved window that overlaps no area is refused, while work_area_for still answers
 * with the nearest. fit_saved_state leaves the final move to keep_inside.
 */
#include "platform/gtk/window_geometry.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace mirvale::shell::gtk {

namespace {

// Saved values reach up to the limits of int; sums of them are taken in 64 bits.
using Wide = std::int64_t;

// A span leaves out its end: 0 to 100 and 60 to 160 share 100 - 60 = 40, and spans that merely
// touch share 0.
Wide overlap(Wide a_start, Wide a_length, Wide b_start, Wide b_length) {
  return std::max<Wide>(0, std::min(a_start + a_length, b_start + b_length) - std::max(a_start, b_start));
}

Wide area_of_overlap(const Rect& a, const Rect& b) {
  return overlap(a.x, a.width, b.x, b.width) * overlap(a.y, a.height, b.y, b.height);
}

Wide gap(Wide start, Wide length, Wide other_start, Wide other_length) {
  if (start + length <= other_start) return other_start - (start + length);
  if (other_start + other_length <= start) return start - (other_start + other_length);
  return 0;
}

bool fits(const SavedWindowState& saved, const Rect& area) {
  return saved.width <= area.width && saved.height <= area.height;
}

bool usable(const Rect& area) { return area.width > 0 && area.height > 0; }

int clamp_to_int(Wide value) {
  return static_cast<int>(std::clamp<Wide>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

std::optional<Rect> work_area_for(const Rect& window, std::span<const Rect> work_areas) {
  std::optional<Rect> best;
  Wide best_overlap = 0;
  Wide best_distance = std::numeric_limits<Wide>::max();
  for (const Rect& area : work_areas) {
    if (!usable(area)) continue;
    const Wide shared = area_of_overlap(window, area);
    const Wide dx = gap(window.x, window.width, area.x, area.width);
    const Wide dy = gap(window.y, window.height, area.y, area.height);
    const Wide distance = dx + dy;  // each below 2^33: no overflow, unlike their squares
    // Strict comparisons let the earlier area win a tie. Distance counts only until some area
    // overlaps, as best_overlap is above 0 from then on.
    if (shared > best_overlap || (best_overlap == 0 && shared == 0 && distance < best_distance)) {
      best = area;
      best_overlap = shared;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<SavedWindowState> fit_saved_state(const SavedWindowState& saved,
                                                std::span<const Rect> work_areas,
                                                const std::optional<Rect>& home) {
  if (saved.width <= 0 || saved.height <= 0) return std::nullopt;
  // One missing coordinate counts as no position; both are cleared below, so half a place is never
  // passed on.
  if (!saved.x || !saved.y) {
    if (!home || !usable(*home) || !fits(saved, *home)) return std::nullopt;
    SavedWindowState fitted = saved;
    fitted.x.reset();
    fitted.y.reset();
    return fitted;
  }
  const Rect window{*saved.x, *saved.y, saved.width, saved.height};
  const Rect* on = nullptr;
  Wide best = 0;
  for (const Rect& area : work_areas) {
    if (!usable(area)) continue;
    if (const Wide shared = area_of_overlap(window, area); shared > best) {
      best = shared;
      on = &area;
    }
  }
  // A window on no monitor at all was saved for screens that are gone.
  if (!on || !fits(saved, *on)) return std::nullopt;
  // The size fits by now, so this only moves the window: at x 1800 and 400 wide on an area from 0
  // to 1920, it lands at 1520.
  const Rect placed = keep_inside(window, *on);
  SavedWindowState fitted = saved;
  fitted.x = placed.x;
  fitted.y = placed.y;
  return fitted;
}

FittedSize fit_inner_size(int width, int height, int min_width, int min_height, int extra_width,
                          int extra_height, const Rect& area) {
  // At least 1, because std::clamp needs an upper bound no lower than its lower one.
  const int room_width = std::max(1, area.width - std::max(0, extra_width));
  const int room_height = std::max(1, area.height - std::max(0, extra_height));
  FittedSize fitted;
  fitted.width = std::clamp(width, 1, room_width);
  fitted.height = std::clamp(height, 1, room_height);
  // Bounded by the size already cut: width 1000 and minimum 900 in a room of 800 both become 800.
  fitted.min_width = std::clamp(min_width, 0, fitted.width);
  fitted.min_height = std::clamp(min_height, 0, fitted.height);
  return fitted;
}

Rect keep_inside(const Rect& window, const Rect& area) {
  const Wide right = static_cast<Wide>(area.x) + area.width - window.width;
  const Wide bottom = static_cast<Wide>(area.y) + area.height - window.height;
  Rect placed = window;
  // The left edge is applied last, so it wins when the window is wider than the area.
  placed.x = clamp_to_int(std::max<Wide>(area.x, std::min<Wide>(window.x, right)));
  placed.y = clamp_to_int(std::max<Wide>(area.y, std::min<Wide>(window.y, bottom)));
  return placed;
}

}  // namespace mirvale::shell::gtk
