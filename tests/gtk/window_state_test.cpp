// The window-state file: what a damaged or foreign file gives, and that what is written
// reads back the same; and where a saved or a new window may go on the monitors there are.
#include "platform/gtk/window_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gtk/window_geometry.hpp"
#include "support/temp_dir.hpp"

namespace mirvale::shell::gtk {
namespace {

// The entries field is how many windows survive parsing, so a row tells a dropped entry from a
// kept one but does not look at the values kept.
struct ParseCase {
  const char* name;
  const char* text;
  std::size_t entries;
};

TEST(WindowState, DamagedFilesGiveWhatIsUsable) {
  // Entries are judged one by one: a bad one is dropped while its good neighbour stays. A bad
  // place costs the whole entry even when the size is good. The numbers beyond int sit just past
  // the range: cut to 32 bits, 4294967296 would become 0 and -2147483649 would become 2147483647,
  // a plausible place.
  const ParseCase cases[] = {
      {"empty", "", 0},
      {"not JSON", "{main:", 0},
      {"not an object", "[1,2]", 0},
      {"entry not an object", R"({"main":3})", 0},
      {"no size", R"({"main":{"x":1,"y":2}})", 0},
      {"size not positive", R"({"main":{"width":0,"height":10}})", 0},
      {"size as text", R"({"main":{"width":"800","height":600}})", 0},
      {"one good, one bad", R"({"main":{"width":800,"height":600},"w1":{"width":-1,"height":5}})", 1},
      {"size beyond int", R"({"main":{"width":4294967296,"height":600}})", 0},
      {"place beyond int", R"({"main":{"width":800,"height":600,"x":-2147483649,"y":0}})", 0},
      {"x without y", R"({"main":{"width":800,"height":600,"x":10}})", 0},
      // Still a usable entry here: whether it fits a screen is decided when it is restored.
      {"largest int", R"({"main":{"width":2147483647,"height":2147483647,"x":100000,"y":100000}})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_states(c.text).size(), c.entries) << c.name;
}

TEST(WindowState, MissingFlagsTakeDefaults) {
  // A flag of the wrong type counts as missing and the entry stays, unlike a size given as text,
  // which drops the entry.
  auto states = parse_window_states(R"({"main":{"width":800,"height":600,"maximized":"yes"}})");
  ASSERT_EQ(states.count("main"), 1u);
  const auto& s = states.at("main");
  EXPECT_FALSE(s.x.has_value());
  EXPECT_FALSE(s.maximized);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.decorated);
  EXPECT_FALSE(s.fullscreen);
}

TEST(WindowState, WrittenStateReadsBack) {
  SavedWindowStates states;
  // This entry has each flag opposite to its default and "w3" has each at its default, so a flag
  // lost on the way out or back shows up here. The pair also covers a negative place and no place
  // at all.
  states["main"] = SavedWindowState{1320, 860, -20, 40, true, false, false, true};
  states["w3"] = SavedWindowState{640, 480, std::nullopt, std::nullopt, false, true, true, false};
  auto back = parse_window_states(serialize_window_states(states));
  ASSERT_EQ(back.size(), 2u);
  // The size check above rules out extra entries, and at() throws if a label is missing, so
  // walking the expected side is enough.
  for (const auto& [label, want] : states) {
    const auto& got = back.at(label);
    EXPECT_EQ(got.width, want.width) << label;
    EXPECT_EQ(got.height, want.height) << label;
    EXPECT_EQ(got.x, want.x) << label;
    EXPECT_EQ(got.y, want.y) << label;
    EXPECT_EQ(got.maximized, want.maximized) << label;
    EXPECT_EQ(got.visible, want.visible) << label;
    EXPECT_EQ(got.decorated, want.decorated) << label;
    EXPECT_EQ(got.fullscreen, want.fullscreen) << label;
  }
}

using testing::TempDir;

TEST(WindowState, FileSavesThroughTheSharedWriterAndReadsBoundedText) {
  TempDir dir;
  // The "cfg" folder does not exist yet, so save has to create it.
  WindowStateFile file(dir.path() / "cfg" / ".window-state.json");
  SavedWindowStates states;
  states["main"] = SavedWindowState{1000, 700, 120, 90, false, true, true, false};
  ASSERT_EQ(file.save(states), std::nullopt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "cfg"),
                          std::filesystem::directory_iterator()), 1);  // no temporary file left
  EXPECT_EQ(file.load().at("main").width, 1000);

  // A file grown far beyond any real state is not read at all.
  {
    // This writes past save on purpose. The inner block closes the stream, so the whole text is on
    // disk before load runs.
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    // The padding alone reaches the limit and the text around it goes over. The JSON is well
    // formed and "main" is valid, so the empty result cannot be blamed on bad text.
    out << R"({"main":{"width":800,"height":600},"pad":")" << std::string(kMaxWindowStateBytes, 'x') << R"("})";
  }
  EXPECT_TRUE(file.load().empty());

  // A folder where the file should be: the error comes back and nothing is left behind.
  WindowStateFile blocked(dir.path() / "blocked");
  std::filesystem::create_directory(blocked.path());
  EXPECT_NE(blocked.save(states), std::nullopt);
  // This count has to come before the "fifo" folder is made below, which would raise it to 3.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
            2);  // "cfg" and "blocked": no temporary file left

  // A FIFO where the file should be is no state, and reading it does not wait for a writer.
  const std::filesystem::path fifo = dir.path() / "fifo" / ".window-state.json";
  std::filesystem::create_directory(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until someone opens it for writing. Nobody
  // does here, so a regression would hang the test instead of failing it.
  EXPECT_TRUE(WindowStateFile(fifo).load().empty());
}

// The place comes first here, while the braced form of SavedWindowState starts with the size. The
// flags keep their defaults.
SavedWindowState at(int x, int y, int width, int height) {
  SavedWindowState s;
  s.width = width;
  s.height = height;
  s.x = x;
  s.y = y;
  return s;
}

SavedWindowState unplaced(int width, int height) {
  SavedWindowState s;
  s.width = width;
  s.height = height;
  return s;
}

// A want with x of -1 marks a state that is restored with its size but without a place.
struct FitCase {
  const char* name;
  SavedWindowState saved;
  std::vector<Rect> areas;
  std::optional<Rect> home;
  std::optional<Rect> want;  // x, y, width, height; none: the defaults
};

TEST(WindowGeometry, SavedStatesAreRestoredOnlyWhereTheyFit) {
  // One monitor with a top panel, and two side by side: a wide one and a laptop screen.
  const std::vector<Rect> one{{0, 27, 1600, 1173}};
  const std::vector<Rect> two{{0, 0, 1920, 1040}, {1920, 0, 1366, 740}};
  // The size is never shrunk: the window is moved into the area it overlaps most, or refused if it
  // is too big for that one, even if another would hold it. For the bottom right row, the area
  // ends at 1600 and 27 + 1173 = 1200, giving x = 1600 - 1000 = 600 and y = 1200 - 700 = 500.
  // Across both monitors, 920 columns lie on the first and 580 on the second, so x = 1920 - 1500 =
  // 420. The INT_MAX and INT_MIN rows would overflow if edges were added up in int.
  const FitCase cases[] = {
      {"fits", at(120, 90, 1000, 700), one, one[0], Rect{120, 90, 1000, 700}},
      {"fills the work area exactly", at(0, 27, 1600, 1173), one, one[0], Rect{0, 27, 1600, 1173}},
      {"off every screen", at(100000, 100000, 1320, 885), one, one[0], std::nullopt},
      {"largest size", at(0, 0, INT_MAX, INT_MAX), one, one[0], std::nullopt},
      {"largest place", at(INT_MAX, INT_MAX, 800, 600), one, one[0], std::nullopt},
      {"smallest place", at(INT_MIN, INT_MIN, INT_MAX, INT_MAX), one, one[0], std::nullopt},
      {"taller than the work area", at(0, 27, 1000, 1174), one, one[0], std::nullopt},
      {"partly off to the left and under the panel", at(-300, 0, 1000, 700), one, one[0],
       Rect{0, 27, 1000, 700}},
      {"partly off at the bottom right", at(1200, 1000, 1000, 700), one, one[0], Rect{600, 500, 1000, 700}},
      {"just touching the screen's edge", at(1600, 100, 800, 600), one, one[0], std::nullopt},
      {"no monitors", at(120, 90, 1000, 700), {}, std::nullopt, std::nullopt},
      {"on the second monitor", at(2000, 50, 1200, 600), two, two[0], Rect{2000, 50, 1200, 600}},
      {"mostly on the second monitor, moved onto it", at(1800, 100, 1200, 600), two, two[0],
       Rect{1920, 100, 1200, 600}},
      {"mostly on a monitor it does not fit", at(2000, 0, 1500, 700), two, two[0], std::nullopt},
      {"across both, mostly on the first", at(1000, 100, 1500, 900), two, two[0], Rect{420, 100, 1500, 900}},
      {"a monitor that is gone", at(3400, 100, 800, 600), two, two[0], std::nullopt},
      {"no place, fits the home area", unplaced(1000, 700), one, one[0], Rect{-1, -1, 1000, 700}},
      {"no place, larger than the home area", unplaced(1320, 1200), one, one[0], std::nullopt},
      {"no place and no home area", unplaced(800, 600), one, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fitted = fit_saved_state(c.saved, c.areas, c.home);
    // This must be an ASSERT, since the lines below dereference both optionals.
    ASSERT_EQ(fitted.has_value(), c.want.has_value()) << c.name;
    if (!fitted) continue;
    EXPECT_EQ(fitted->width, c.want->width) << c.name;
    EXPECT_EQ(fitted->height, c.want->height) << c.name;
    // Because -1 is the marker, no row can expect a real place at x = -1.
    if (c.want->x == -1) {
      EXPECT_FALSE(fitted->x.has_value()) << c.name;
    } else {
      EXPECT_EQ(fitted->x, c.want->x) << c.name;
      EXPECT_EQ(fitted->y, c.want->y) << c.name;
    }
  }
}

TEST(WindowGeometry, RestoringKeepsTheFlags) {
  const std::vector<Rect> one{{0, 0, 1366, 768}};
  // The window fits as it is, and each flag is the opposite of its default, so a result built
  // afresh without copying the flags would fail.
  SavedWindowState saved{1000, 700, 10, 10, true, false, false, true};
  auto fitted = fit_saved_state(saved, one, one[0]);
  ASSERT_TRUE(fitted);
  EXPECT_TRUE(fitted->maximized);
  EXPECT_FALSE(fitted->visible);
  EXPECT_FALSE(fitted->decorated);
  EXPECT_TRUE(fitted->fullscreen);
}

TEST(WindowGeometry, NewWindowsFitTheWorkArea) {
  struct Case {
    const char* name;
    // The extra height is room taken from the area's height before the window is fitted.
    int width, height, min_width, min_height, extra_height;
    Rect area;
    FittedSize want;
  };
  // Each size is capped at the area less the extra height, and the minimum is lowered to the same
  // cap so it never exceeds the window. On the laptop, 768 - 25 = 743. With the panel, 736 - 25 =
  // 711, the area's y playing no part. The tall menu bar leaves 768 - 900 = -132, which is raised
  // to 1.
  const Case cases[] = {
      {"main window on a large screen", 1320, 860, 760, 520, 25, {0, 0, 1600, 1200}, {1320, 860, 760, 520}},
      {"main window on a laptop screen", 1320, 860, 760, 520, 25, {0, 0, 1366, 768}, {1320, 743, 760, 520}},
      {"laptop screen with a panel", 1320, 860, 760, 520, 25, {0, 32, 1366, 736}, {1320, 711, 760, 520}},
      {"scale 2 on 1600 x 1200", 1320, 860, 760, 520, 25, {0, 0, 800, 600}, {800, 575, 760, 520}},
      {"smaller than the minimum", 1240, 820, 760, 520, 25, {0, 0, 640, 480}, {640, 455, 640, 455}},
      {"print window, no minimum", 900, 700, 0, 0, 25, {0, 0, 1366, 768}, {900, 700, 0, 0}},
      {"a menu bar taller than the screen", 800, 600, 760, 520, 900, {0, 0, 1366, 768}, {800, 1, 760, 1}},
  };
  for (const auto& c : cases) {
    FittedSize got = fit_inner_size(c.width, c.height, c.min_width, c.min_height, 0, c.extra_height, c.area);
    EXPECT_EQ(got.width, c.want.width) << c.name;
    EXPECT_EQ(got.height, c.want.height) << c.name;
    EXPECT_EQ(got.min_width, c.want.min_width) << c.name;
    EXPECT_EQ(got.min_height, c.want.min_height) << c.name;
  }
}

TEST(WindowGeometry, TheWorkAreaOfAWindowIsTheOneItOverlapsMostElseTheNearest) {
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1366, 768}};
  struct Case {
    const char* name;
    Rect window;
    std::optional<int> want;  // index into two
  };
  // A window from 1800 to 2600 has 120 columns on the first area and 680 on the second. Without
  // overlap the nearest area wins, where fit_saved_state gives nothing. The extreme points check
  // that distances do not overflow int.
  const Case cases[] = {
      {"inside the first", {100, 100, 800, 600}, 0},
      {"mostly on the second", {1800, 100, 800, 600}, 1},
      {"right of everything", {5000, 100, 800, 600}, 1},
      {"far above the first", {100, -5000, 800, 600}, 0},
      {"a point at the largest coordinates", {INT_MAX, INT_MAX, 1, 1}, 1},
      {"a point at the smallest coordinates", {INT_MIN, INT_MIN, 1, 1}, 0},
  };
  for (const auto& c : cases) {
    auto area = work_area_for(c.window, two);
    ASSERT_TRUE(area) << c.name;
    // Comparing x is enough to tell the areas apart, as they start at 0 and 1920.
    EXPECT_EQ(area->x, two[static_cast<std::size_t>(*c.want)].x) << c.name;
  }
  // No result comes back only when there are no areas to choose from.
  EXPECT_FALSE(work_area_for({0, 0, 10, 10}, std::vector<Rect>{}));
}

}  // namespace
}  // namespace mirvale::shell::gtk
