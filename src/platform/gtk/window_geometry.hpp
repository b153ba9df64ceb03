// Where a window may go on the screens the desktop has: saved geometries checked against
// the monitors' work areas, and new windows made to fit the work area they open on. Kept
// free of GTK (the shell hands in the monitors), so that it is tested without a display.
// Every value is in GTK's application pixels, the unit GTK sizes and moves windows in: at
// a scale of 2 one of them covers two device pixels each way.
#pragma once

#include <optional>
#include <span>

#include "platform/gtk/window_state.hpp"

namespace mirvale::shell::gtk {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The work area (the monitor without panels and docks) that a window at `window` opens on:
// the one it overlaps most, else the nearest; none when there are no work areas.
std::optional<Rect> work_area_for(const Rect& window, std::span<const Rect> work_areas);

// A saved state as the screens allow it. With a position, the window must overlap a work
// area and fit inside it; it is moved into that area if it stands partly outside. Without
// a position it must fit `home`, the work area a window without a saved place opens on.
// Answers nothing when the state does not fit: the window then opens as a new one would.
std::optional<SavedWindowState> fit_saved_state(const SavedWindowState& saved,
                                                std::span<const Rect> work_areas,
                                                const std::optional<Rect>& home);

// The size a new window gets on `area`: the web view's `inner` size and its minimum, cut so
// that the window (the web view plus `extra`, the menu bar) fits the area. The minimum is
// kept where it fits and cut like the size where it does not.
struct FittedSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};
FittedSize fit_inner_size(int width, int height, int min_width, int min_height, int extra_width,
                          int extra_height, const Rect& area);

// The place of a window of `width` x `height` asked for at (x, y): moved just enough to lie
// inside `area`, or to its top left corner when it is larger.
Rect keep_inside(const Rect& window, const Rect& area);

}  // namespace mirvale::shell::gtk
