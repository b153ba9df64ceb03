// The shell commands and open_window against the fake shell: what reaches the system,
// what a page is refused, and the order in which settings_set checks, saves and applies.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/settings.hpp"
#include "fake_shell/fake_shell.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell_test_app.hpp"

namespace mirvale {
namespace {

namespace fs = std::filesystem;

// Runs the shell commands against a fake shell that records what would reach the desktop:
// notifications, opened links, revealed files, badges, themes and windows. Most tests call the
// command functions directly, while open_window goes through the dispatcher as a page's request
// and its reply is waited for. The records grow during a test, so the table loops compare their
// sizes before and after each case. Refusals are checked twice over, by their error text and by
// the absence of any effect on the records, the settings or the disk.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Gives an empty string when the file cannot be opened, so only a comparison with non-empty text
// proves that the file is there.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() : root(testing::unused_temp_path("cmds")) {
    fs::create_directories(root);
    // Needed for requests sent through shell.invoke; the tests that call commands:: functions
    // directly do not pass through it.
    shell.config().invoke = invoke_command;
    app = testing::manage_test_app(shell, root);
  }
  ~ShellCommandsTest() override {
    // With the error code a failed removal is ignored; the other form would throw out of a
    // destructor and end the whole test program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Gives null when the window cannot be built, so callers check the result before use. The cast
  // relies on the fake shell building FakeWindow objects.
  fake::FakeWindow* open(const std::string& label) {
    auto built = shell.build_window(shell::WindowOptions{.label = label, .url = "https://mirvale.example/"});
    return built ? static_cast<fake::FakeWindow*>(*built) : nullptr;
  }

  // Sends the arguments as JSON text, the way a page of the service in "main" would. A missing
  // answer is recorded as a failure but does not stop the test, and the reply is returned all the
  // same.
  fake::Reply call(const std::string& command, const json::Value& args) {
    fake::Reply reply = shell.invoke(command, json::dump_compact(args), "main", "https://mirvale.example/");
    EXPECT_TRUE(shell.wait(reply)) << command << " never answered";
    return reply;
  }

  // Gives a copy, so settings kept by a test do not change when a later command does its work.
  Settings current() { return settings_snapshot(app->settings_store); }

  fs::path root;
  fake::FakeShell shell;
  std::shared_ptr<App> app;
  // Declared last and so destroyed first, while the shell and the app that its work may use still
  // exist.
  runtime::Runtime runtime{runtime::RuntimeOptions{2, 2}};
};

// ---- notify ----

TEST_F(ShellCommandsTest, NotifyCutsAtCharactersAndReportsTheFacility) {
  // 150 characters are 450 bytes. The limit counts characters, so 100 of them, 300 bytes, must
  // remain.
  const std::string title = repeat("ệ", 150);  // three bytes each
  // The 399 letters and "ơ" make exactly 400 characters but 401 bytes. A cut at 400 bytes would
  // split "ơ"; the cut at 400 characters keeps it and drops only the "b".
  const std::string body = repeat("a", 399) + "ơb";
  ASSERT_EQ(commands::notify(shell, title, body), "true");
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0].title, repeat("ệ", 100));
  EXPECT_EQ(shell.notifications()[0].body, repeat("a", 399) + "ơ");

  // Empty texts are accepted; only a failure of the notification system is an error, and its own
  // text follows the fixed prefix.
  ASSERT_EQ(commands::notify(shell, "", ""), "true");
  shell.fail_notify("no notification server");
  EXPECT_EQ(commands::notify(shell, "t", "b").error(), "Không hiện được thông báo: no notification server");
}

// ---- open_external ----

TEST_F(ShellCommandsTest, OpenExternalTrimsParsesAndLetsOutOnlyTheListedSchemes) {
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // what reaches the opener; nothing: refused
    std::string error;
  };
  const Case cases[] = {
      {" \t https://other.example/a b\n", "https://other.example/a%20b", ""},
      {"\u3000mailto:a@b.example\u00a0", "mailto:a@b.example", ""},  // Unicode white space
      {"tel:+84 90", "tel:+84 90", ""},
      {"other.example", std::nullopt, "Địa chỉ không hợp lệ."},
      {"/relative/page", std::nullopt, "Địa chỉ không hợp lệ."},
      {"", std::nullopt, "Địa chỉ không hợp lệ."},
      {"https://", std::nullopt, "Địa chỉ không hợp lệ."},
      {"ftp://other.example/", std::nullopt, "Liên kết này không mở được."},
      {"file:///etc/passwd", std::nullopt, "Liên kết này không mở được."},
      {"javascript:alert(1)", std::nullopt, "Liên kết này không mở được."},
      {"ferrolin://auth?code=x", std::nullopt, "Liên kết này không mở được."},
      {"smb://host/share", std::nullopt, "Liên kết này không mở được."},
  };
  for (const Case& c : cases) {
    const std::size_t before = shell.opened_uris().size();
    auto answer = commands::open_external(shell, *app, c.url);
    if (c.opened) {
      EXPECT_EQ(answer, "true") << c.url;
      ASSERT_EQ(shell.opened_uris().size(), before + 1) << c.url;
      EXPECT_EQ(shell.opened_uris().back(), *c.opened);
    } else {
      ASSERT_FALSE(answer) << c.url;
      EXPECT_EQ(answer.error(), c.error) << c.url;
      // A refused URL must not reach the opener at all, so the count stays as it was.
      EXPECT_EQ(shell.opened_uris().size(), before) << c.url;
    }
  }
  // An address that passes the checks can still fail in the system's opener, whose text then
  // follows the prefix.
  shell.fail_open_default("no browser");
  EXPECT_EQ(commands::open_external(shell, *app, "https://x.example/").error(), "Không mở được liên kết: no browser");
}

// ---- open_path ----

class OpenPathTest : public ShellCommandsTest {
 protected:
  OpenPathTest() {
    folder = root / "Downloads" / "Mirvale";  // the default; not created yet
    outside = root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "x";
    fs::create_directories(root / "Downloads" / "Mirvale2");  // shares the folder's name as a prefix
  }

  // Creates the download folder's contents once it exists.
  void fill_folder() {
    fs::create_directories(folder / "thư mục");
    std::ofstream(folder / "report.pdf") << "x";
    std::ofstream(folder / "thư mục" / "a b.txt") << "x";
    // Two of these links lead outside and two stay inside, so a check has to judge where a link
    // ends and not where it lies.
    fs::create_directory_symlink(outside, folder / "out");
    fs::create_symlink(outside / "secret.txt", folder / "secret-link");
    fs::create_symlink(folder / "report.pdf", folder / "inner-link");
    fs::create_directory_symlink(folder / "thư mục", folder / "dir-link");
  }

  // Does no percent-encoding, so it fits only paths without characters that need it; the
  // subfolder's URI is spelled out by hand for that reason.
  static std::string uri(const fs::path& p) { return "file://" + p.string(); }

  fs::path folder;
  fs::path outside;
};

TEST_F(OpenPathTest, EmptyPathCreatesAndOpensTheDownloadFolder) {
  ASSERT_FALSE(fs::exists(folder));
  // A path of blanks counts as empty after trimming, which selects the download folder and creates
  // it if needed.
  EXPECT_EQ(commands::open_path(shell, *app, " "), "true");
  EXPECT_TRUE(fs::is_directory(folder));
  // The opener gets the resolved path, which differs from `folder` if the temporary folder itself
  // lies behind a link. It can be resolved only now that the folder exists.
  EXPECT_EQ(shell.opened_uris(), std::vector<std::string>{uri(fs::canonical(folder))});
  EXPECT_TRUE(shell.revealed().empty());
}

TEST_F(OpenPathTest, OpensFoldersAndRevealsFilesInsideTheFolderOnly) {
  // The folder must exist before it can be resolved below. This call also leaves an entry in
  // opened_uris, so each case compares with sizes taken just before it.
  ASSERT_EQ(commands::open_path(shell, *app, ""), "true");
  fill_folder();
  const fs::path real = fs::canonical(folder);
  const std::string refused = "Chỉ mở được thư mục tải về của Mirvale.";
  // Folders are opened through a URI. Files are only shown in the file manager and never handed to
  // the opener, so a download is not launched.
  enum Effect { Open, Reveal, Refuse };
  struct Case {
    std::string path;
    Effect effect;
    std::string shown;  // the URI the opener gets, or the path the file manager gets
  };
  const std::string f = folder.string();
  const std::string folder_uri = uri(real);
  // The URI carries UTF-8 bytes in percent form: "ư" is C6 B0, the space 20 and "ụ" E1 BB A5. The
  // file manager gets the plain path instead.
  const std::string subfolder_uri = folder_uri + "/th%C6%B0%20m%E1%BB%A5c";
  // Expected targets are resolved ones, so "inner-link" shows report.pdf. The NUL is added as a
  // char, because a string literal would end at it. A name of 5000 letters and a path with 6000
  // added bytes exceed the usual limits of 255 and 4096 bytes on Linux; the failing lookup must
  // come back as a plain refusal.
  const Case cases[] = {
      {f, Open, folder_uri},
      {f + "/", Open, folder_uri},
      {f + "/./thư mục", Open, subfolder_uri},
      {f + "/dir-link", Open, subfolder_uri},
      {"  " + f + "/thư mục/a b.txt\t", Reveal, (real / "thư mục" / "a b.txt").string()},
      {f + "/report.pdf", Reveal, (real / "report.pdf").string()},
      {f + "/inner-link", Reveal, (real / "report.pdf").string()},  // a link that stays inside
      {f + "/thư mục/../report.pdf", Refuse, ""},                    // ".." even when it leads back in
      {f + "/../Mirvale", Refuse, ""},
      {f + "/..", Refuse, ""},
      {f + "/out", Refuse, ""},                                      // a link that points outside
      {f + "/out/secret.txt", Refuse, ""},
      {f + "/secret-link", Refuse, ""},
      {f + "/missing.pdf", Refuse, ""},
      {f + "2", Refuse, ""},                                         // same prefix, another folder
      {(root / "Downloads").string(), Refuse, ""},
      {(outside / "secret.txt").string(), Refuse, ""},
      {"/", Refuse, ""},
      {"/etc/passwd", Refuse, ""},
      {"report.pdf", Refuse, ""},                                    // relative: not against the folder
      {"~/Downloads", Refuse, ""},
      {f + "/report.pdf" + '\0', Refuse, ""},
      {f + '\0' + "/x", Refuse, ""},
      {f + "/" + std::string(5000, 'a'), Refuse, ""},
      {f + repeat("/x", 3000), Refuse, ""},
  };
  for (const Case& c : cases) {
    const std::size_t opened = shell.opened_uris().size();
    const std::size_t revealed = shell.revealed().size();
    auto answer = commands::open_path(shell, *app, c.path);
    if (c.effect == Refuse) {
      ASSERT_FALSE(answer) << c.path;
      // The text is the same for each refusal, so a page cannot tell a missing file from one
      // outside the folder.
      EXPECT_EQ(answer.error(), refused) << c.path;
      EXPECT_EQ(shell.opened_uris().size(), opened) << c.path;
      EXPECT_EQ(shell.revealed().size(), revealed) << c.path;
      continue;
    }
    EXPECT_EQ(answer, "true") << c.path;
    if (c.effect == Open) {
      ASSERT_EQ(shell.opened_uris().size(), opened + 1) << c.path;
      EXPECT_EQ(shell.opened_uris().back(), c.shown) << c.path;
      EXPECT_EQ(shell.revealed().size(), revealed) << c.path;
    } else {
      ASSERT_EQ(shell.revealed().size(), revealed + 1) << c.path;
      EXPECT_EQ(shell.revealed().back().string(), c.shown) << c.path;
      EXPECT_EQ(shell.opened_uris().size(), opened) << c.path;
    }
  }
}

TEST_F(OpenPathTest, FollowsTheConfiguredFolderAndReportsFailures) {
  // A folder chosen in the settings replaces the default one.
  app->settings_store.current.dl_dir = outside.string();
  // The same file is refused while the default folder is in force.
  EXPECT_EQ(commands::open_path(shell, *app, (outside / "secret.txt").string()), "true");
  EXPECT_EQ(commands::open_path(shell, *app, folder.string()).error(), "Chỉ mở được thư mục tải về của Mirvale.");
  // An empty dl_dir means the default folder again.
  app->settings_store.current.dl_dir.clear();

  // Both routes are set to fail with different texts, so the error shows which one a call took.
  shell.fail_reveal("no file manager");
  shell.fail_open_default("no handler");
  EXPECT_EQ(commands::open_path(shell, *app, "").error(), "Không mở được thư mục: no handler");
  // The call above created the folder before its opening failed; without that, this file could not
  // be written.
  std::ofstream(folder / "x.txt") << "x";
  EXPECT_EQ(commands::open_path(shell, *app, (folder / "x.txt").string()).error(),
            "Không mở được thư mục: no file manager");

  // The default folder cannot be created when a file stands where its parent should be.
  app->settings_store.default_dl_dir = outside / "secret.txt" / "Mirvale";
  auto answer = commands::open_path(shell, *app, "");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Không tạo được thư mục tải về: ")) << answer.error();
  // The system's wording is not fixed here, only that something follows the prefix.
  EXPECT_GT(answer.error().size(), std::string("Không tạo được thư mục tải về: ").size());
}

// ---- set_badge ----

TEST_F(ShellCommandsTest, SetBadgeShapesTheCountAndNeedsTheMainWindow) {
  // A missing "main" is not an error for the page: the answer is still "true".
  EXPECT_EQ(commands::set_badge(shell, 5), "true");
  EXPECT_TRUE(shell.badges().empty()) << "without \"main\" nothing is set";
  ASSERT_TRUE(open("main"));
  struct Case {
    std::int64_t n;
    std::optional<std::int64_t> shown;
  };
  // Zero and negative counts give no number, and counts above 99999 are held there, so 100000 and
  // INT64_MAX both show 99999. The extreme values would expose an overflow or a narrowing to a
  // smaller type.
  const Case cases[] = {{0, std::nullopt},  {-3, std::nullopt}, {INT64_MIN, std::nullopt}, {1, 1},
                        {99999, 99999},     {100000, 99999},    {250000, 99999},           {INT64_MAX, 99999}};
  for (const Case& c : cases) {
    EXPECT_EQ(commands::set_badge(shell, c.n), "true") << c.n;
    EXPECT_EQ(shell.badges().back(), c.shown) << c.n;
  }
  shell.fail_badge("no launcher");
  // A badge that cannot be set is not reported, unlike a failed notification or a link that cannot
  // be opened.
  EXPECT_EQ(commands::set_badge(shell, 3), "true");
}

// ---- settings_set ----

class SettingsSetTest : public ShellCommandsTest {
 protected:
  SettingsSetTest() {
    existing = root / "existing folder";
    fs::create_directories(existing);
    // Exists but is no folder. It serves as a wrong dl_dir and as a parent under which nothing can
    // be created.
    std::ofstream(root / "plain-file") << "x";
  }

  // Takes JSON text so that a case can hold a value of any type. The text itself must be valid
  // JSON, since the parsed value is used right after the check.
  commands::Answer set(const std::string& patch_json) {
    auto patch = json::parse_strict(patch_json);
    EXPECT_TRUE(patch) << patch_json;
    return commands::settings_set(shell, *app, *patch);
  }

  fs::path existing;
};

TEST_F(SettingsSetTest, RefusalsChangeNothingInMemoryOrOnDisk) {
  const fs::path file = app->settings_store.file;
  fs::create_directories(file.parent_path());
  // No save would write this text, so any write to the file shows up in the comparison.
  std::ofstream(file) << "previous content";
  const Settings before = current();
  fake::FakeWindow* main = open("main");
  ASSERT_TRUE(main);

  const std::string bad_theme = "Giao diện không hợp lệ.";
  const std::string bad_dir = "Thư mục tải về không tồn tại trên máy.";
  const std::string bad_patch = "Dữ liệu cài đặt không hợp lệ.";
  struct Case {
    std::string patch;
    std::string error;
  };
  const Case cases[] = {
      {"[]", bad_patch},
      {"\"dark\"", bad_patch},
      {"null", bad_patch},
      {"42", bad_patch},
      {R"({"theme":"Dark"})", bad_theme},
      {R"({"theme":" dark"})", bad_theme},
      {R"({"theme":null})", bad_theme},
      {R"({"theme":""})", bad_theme},
      {R"({"theme":1})", bad_theme},
      {R"({"dl_dir":"/definitely/not/here","theme":"nope"})", bad_theme},  // the theme speaks first
      {R"({"theme":"dark","dl_dir":"/definitely/not/here"})", bad_dir},
      {R"({"theme":"dark","dl_dir":"existing folder"})", bad_dir},  // relative
      {R"({"theme":"dark","dl_dir":")" + (root / "plain-file").string() + "\"}", bad_dir},
      {R"({"theme":"dark","dl_dir":")" + existing.string() + R"(\u0000/x"})", bad_dir},
      {R"({"theme":"light","dl_dir":"./"})", bad_dir},
  };
  for (const Case& c : cases) {
    auto answer = set(c.patch);
    ASSERT_FALSE(answer) << c.patch;
    EXPECT_EQ(answer.error(), c.error) << c.patch;
    EXPECT_EQ(current(), before) << c.patch;
    EXPECT_EQ(read_file(file), "previous content") << c.patch;
    // One entry means that no temporary file was left beside the settings file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1) << c.patch;
  }
  EXPECT_TRUE(main->themes_set().empty());
}

TEST_F(SettingsSetTest, SavesCommitsAndAppliesAChangedThemeToEveryWindow) {
  fake::FakeWindow* main = open("main");
  fake::FakeWindow* other = open("w1");
  ASSERT_TRUE(main && other);

  // The blanks around the folder are trimmed, and the unknown member "other" is ignored instead of
  // being refused or saved.
  auto answer = set(R"({"theme":"dark","dl_dir":"  )" + existing.string() + R"(  ","other":1})");
  ASSERT_TRUE(answer) << answer.error();
  json::Value expected = {{"dl_dir", existing.string()}, {"theme", "dark"}};
  EXPECT_EQ(*answer, json::dump_compact(expected));
  EXPECT_EQ(current(), (Settings{"dark", existing.string()}));
  EXPECT_EQ(load_settings(app->settings_store.file), (Settings{"dark", existing.string()}));
  for (fake::FakeWindow* w : {main, other}) {
    // The whole list is compared, so each window must get the theme exactly once.
    EXPECT_EQ(w->themes_set(), (std::vector<std::optional<shell::Theme>>{shell::Theme::Dark})) << w->label();
  }

  // The same theme again, or none: nothing is re-applied, but the file is written again.
  std::ofstream(app->settings_store.file) << "stale";
  // An empty patch still saves the values in force. "stale" is not a settings file and would load
  // as the defaults, so reading the dark theme back proves the rewrite.
  ASSERT_TRUE(set("{}"));
  EXPECT_EQ(load_settings(app->settings_store.file), (Settings{"dark", existing.string()}));
  ASSERT_TRUE(set(R"({"theme":"dark"})"));
  EXPECT_EQ(main->themes_set().size(), 1u);

  // "auto" follows the system; a null or blank dl_dir goes back to the default folder.
  answer = set(R"({"theme":"auto","dl_dir":null})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(main->themes_set().back(), std::nullopt);
  EXPECT_EQ(current(), (Settings{"auto", ""}));
  // The page is told the folder really in use, while the stored value stays empty and so keeps
  // meaning "the default".
  EXPECT_EQ(json::parse_strict(*answer)->at("dl_dir"), app->settings_store.default_dl_dir.string());
  ASSERT_TRUE(set(R"({"theme":"light","dl_dir":" "})"));
  EXPECT_EQ(main->themes_set().back(), shell::Theme::Light);
  EXPECT_EQ(current(), (Settings{"light", ""}));
}

TEST_F(SettingsSetTest, AFailedSaveKeepsTheSettingsInForce) {
  // A file where the configuration folder should be.
  app->settings_store.file = root / "plain-file" / "settings.json";
  fake::FakeWindow* main = open("main");
  auto answer = set(R"({"theme":"dark"})");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Không lưu được cài đặt: ")) << answer.error();
  // Saving comes before the change in memory and before the windows get the theme, so a failed
  // save stops both.
  EXPECT_EQ(current(), Settings{});
  EXPECT_TRUE(main->themes_set().empty());
}

// ---- open_window ----

TEST_F(ShellCommandsTest, OpenWindowBuildsServiceWindowsAndHandsOtherUrlsToTheSystem) {
  const std::string long_title = repeat("ẩ", 200);
  // The title is trimmed before it is cut. Cutting first would count the two leading blanks and
  // leave 118 characters instead of the 120 expected below.
  auto reply = call("open_window", {{"url", "  https://mirvale.example/chat/7 \n"}, {"title", "  " + long_title + " "}});
  EXPECT_EQ(reply->value(), "true") << reply->error();
  fake::FakeWindow* w1 = shell.fake_window("w1");
  ASSERT_TRUE(w1);
  const shell::WindowOptions& o = w1->options();
  EXPECT_EQ(o.url, "https://mirvale.example/chat/7");
  EXPECT_EQ(o.title, repeat("ẩ", 120));
  EXPECT_EQ(o.inner_size.width, 1240);
  EXPECT_EQ(o.inner_size.height, 820);
  EXPECT_FALSE(o.popup);
  EXPECT_TRUE(o.on_title_changed) << "the title follows the page from now on";

  // The www host belongs to the service too, so this gets a window and the next number. A title of
  // blanks falls back to the app's name.
  EXPECT_EQ(call("open_window", {{"url", "https://www.mirvale.example/"}, {"title", " \t "}})->value(), "true");
  ASSERT_TRUE(shell.fake_window("w2"));
  EXPECT_EQ(shell.fake_window("w2")->options().title, "Mirvale");

  struct Case {
    std::string url;
    std::optional<std::string> opened;
    std::string error;
  };
  // URLs outside the service meet the same rules and texts as in open_external: listed schemes go
  // to the system, an address without a scheme is invalid, and others are refused.
  const Case cases[] = {
      {"https://other.example/", "https://other.example/", ""},
      {"http://mirvale.example/x", "http://mirvale.example/x", ""},  // not the service while it is https
      {"mailto:a@b.example", "mailto:a@b.example", ""},
      {"page.html", std::nullopt, "Địa chỉ không hợp lệ."},
      {"ftp://other.example/", std::nullopt, "Liên kết này không mở được."},
      {"file:///etc/passwd", std::nullopt, "Liên kết này không mở được."},
      {"javascript:alert(1)", std::nullopt, "Liên kết này không mở được."},
      {"about:blank", std::nullopt, "Liên kết này không mở được."},
  };
  for (const Case& c : cases) {
    const std::size_t before = shell.opened_uris().size();
    auto r = call("open_window", {{"url", c.url}, {"title", "t"}});
    if (c.opened) {
      EXPECT_EQ(r->value(), "true") << c.url << r->error();
      ASSERT_EQ(shell.opened_uris().size(), before + 1) << c.url;
      EXPECT_EQ(shell.opened_uris().back(), *c.opened);
    } else {
      EXPECT_EQ(r->error(), c.error) << c.url;
      EXPECT_EQ(shell.opened_uris().size(), before) << c.url;
    }
  }
  EXPECT_EQ(shell.built().size(), 2u) << "only service URLs get windows";
  EXPECT_TRUE(shell.ui_violations().empty());

  // The failure of the system's opener reaches the page as the command's error, since no window is
  // built for this URL.
  shell.fail_open_default("no browser");
  EXPECT_EQ(call("open_window", {{"url", "https://other.example/"}, {"title", ""}})->error(),
            "Không mở được liên kết: no browser");
}

TEST_F(ShellCommandsTest, OpenWindowThatCannotBeBuiltGivesUpItsNumber) {
  shell.fail_build("label taken");
  EXPECT_EQ(call("open_window", {{"url", "https://mirvale.example/"}, {"title", "x"}})->error(),
            "Không mở được cửa sổ mới: label taken");
  // Takes the failure away again, so the next window can be built.
  shell.fail_build(std::nullopt);
  EXPECT_EQ(call("open_window", {{"url", "https://mirvale.example/"}, {"title", "x"}})->value(), "true");
  // The failed attempt used up number 1 and it is not given out again, so the first window that is
  // built is "w2".
  EXPECT_TRUE(shell.fake_window("w2"));
  EXPECT_FALSE(shell.fake_window("w1"));
}

}  // namespace
}  // namespace mirvale
