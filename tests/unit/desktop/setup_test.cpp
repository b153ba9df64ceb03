// The setup step and the shell configuration against the fake shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "desktop/app.hpp"
#include "desktop/print_window.hpp"
#include "desktop/setup.hpp"
#include "desktop/shell_config.hpp"
#include "fake_shell/fake_shell.hpp"
#include "shell_test_app.hpp"

namespace mirvale {
namespace {

// Runs the desktop setup step and the shell configuration against a fake shell, which records
// windows, listeners and window calls instead of showing anything. The fixture builds a
// configuration from fixed captures, empty context hooks and a recording client factory; a test
// then calls run_setup and reads back the app, the client options and the window attempts. Paths,
// settings file, launch links and wanted failures must be in place before run_setup, because setup
// uses them. The tests outside the fixture cover the early-built client, the download folder's
// fallbacks, a configuration wired with the built-in context, and the print scheme.
SetupCaptures test_captures() {
  return SetupCaptures{"https://mirvale.example", {"mirvale.example", "www.mirvale.example"}, "UA/2.0"};
}

// Setup tests never need a real HTTP client; they check what it would be built with. The
// probe records the options the client factory is called with. The record is shared with every
// factory the probe hands out, so a factory stays valid after the probe is gone (tests pass
// `ClientProbe{}.factory()` and run the factory long after that temporary has died).
struct ClientProbe {
  struct Record {
    std::optional<http::ClientOptions> options;
    // When set, the factory still records the options it was given and then returns this text as
    // its error.
    std::optional<std::string> fail;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();

  HttpClientFactory factory() const {
    return [record = record](http::ClientOptions o) -> std::expected<std::shared_ptr<http::Client>, std::string> {
      record->options = o;
      if (record->fail) return std::unexpected(*record->fail);
      // Success carries a null client, so a test using this factory must not go on to send a
      // request through the app.
      return std::shared_ptr<http::Client>();
    };
  }
};

class SetupTest : public ::testing::Test {
 protected:
  // The root is only a path here and nothing creates it, which lets a test prove that setup leaves
  // the disk alone. A test that needs files makes the folders itself.
  SetupTest() : root(testing::unused_temp_path("setup")) {
    shell.set_paths(shell::Paths{root / "config" / "vn.mirvale.Mirvale", root / "Downloads", root / "home"});
    shell.config() = make_shell_config(test_captures(), ContextHooks{}, probe.factory());
  }
  // Removing a path that does not exist is no error, so tests that never create the root end the
  // same way.
  ~SetupTest() override { std::filesystem::remove_all(root); }

  std::filesystem::path root;
  ClientProbe probe;
  fake::FakeShell shell;
};

TEST_F(SetupTest, BuildsAppOpensMainOnceAndTouchesNoFile) {
  // An ASSERT, since the checks below read the app, the options and the window that only a
  // finished setup provides.
  ASSERT_TRUE(shell.run_setup());
  EXPECT_FALSE(std::filesystem::exists(root)) << "setup creates no folder and writes no file";

  std::shared_ptr<App> app = shell.app();
  ASSERT_TRUE(app);
  EXPECT_EQ(shell.manage_calls(), 1);
  EXPECT_EQ(app->site.origin, "https://mirvale.example");
  EXPECT_EQ(app->site.hosts, (std::vector<std::string>{"mirvale.example", "www.mirvale.example"}));
  EXPECT_EQ(app->user_agent, "UA/2.0");
  EXPECT_EQ(app->settings_store.file, root / "config" / "vn.mirvale.Mirvale" / "settings.json");
  EXPECT_EQ(app->settings_store.default_dl_dir, root / "Downloads" / "Mirvale");
  // There is no settings file under the unused root, so the settings in force are the defaults.
  EXPECT_EQ(app->settings_store.current, Settings{});
  EXPECT_FALSE(app->pending_target.value);
  // "main" has a fixed label and takes no number from this counter, so it is still zero after the
  // first window.
  EXPECT_EQ(app->window_seq.load(), 0u);

  ASSERT_TRUE(probe.record->options);
  EXPECT_EQ(probe.record->options->user_agent, "UA/2.0");
  EXPECT_EQ(probe.record->options->connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(probe.record->options->read_timeout, std::chrono::seconds(90));

  EXPECT_EQ(shell.build_attempts(), std::vector<std::string>{"main"});
  EXPECT_EQ(shell.fake_window("main")->options().user_agent, "UA/2.0");
  EXPECT_EQ(shell.listened(), std::vector<std::string>{"deep-link://new-url"});
  EXPECT_TRUE(shell.has_menu_handler());
}

TEST_F(SetupTest, TheSettingsFileDecidesTheFirstWindowsTheme) {
  // An output stream does not create missing folders, so they come first. The temporary stream
  // closes at the end of its statement, which puts the text on disk before setup reads it.
  std::filesystem::create_directories(root / "config" / "vn.mirvale.Mirvale");
  std::ofstream(root / "config" / "vn.mirvale.Mirvale" / "settings.json") << R"({"theme":"dark","dl_dir":""})";
  ASSERT_TRUE(shell.run_setup());
  // The theme is part of the options the window is built with, so it holds from the start and is
  // not applied afterwards.
  EXPECT_EQ(shell.fake_window("main")->options().theme, shell::Theme::Dark);
}

TEST_F(SetupTest, ALaunchDeepLinkThatBuiltMainDoesNotGetASecondOne) {
  // Both the link and setup's own opening want "main"; a list with one entry shows that whichever
  // came second found the window there.
  shell.set_launch_urls(std::vector<std::string>{"ferrolin://auth?code=0123456789abcdef0123456789abcdef"});
  ASSERT_TRUE(shell.run_setup());
  EXPECT_EQ(shell.build_attempts(), std::vector<std::string>{"main"});
}

// The client is built once, off the calling thread, from the first start or setup's call;
// setup's call takes that client. Settings that differ get a client of their own.
TEST(EarlyHttpClient, BuildsOnceOnAThreadOfItsOwnAndHandsThatClientToSetup) {
  // Builds run on other threads, so `builds` is touched only under this lock, in the checks at the
  // end too.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> builds;
  // Each build fails on purpose with a text that names its user agent. That text stands in for the
  // client's identity, so the test can tell results apart without a real client.
  HttpClientFactory probe = [&](http::ClientOptions options)
      -> std::expected<std::shared_ptr<http::Client>, std::string> {
    std::lock_guard lock(mutex);
    builds.emplace_back(options.user_agent, std::this_thread::get_id());
    // Wrong time-outs give a different error text, which then fails the comparisons of the answers
    // below.
    if (options.connect_timeout != std::chrono::seconds(20) || options.read_timeout != std::chrono::seconds(90))
      return std::unexpected(std::string("wrong time-outs"));
    return std::unexpected("client for " + options.user_agent);
  };
  EarlyHttpClient early = early_http_client("UA/2.0", probe);
  early.start();
  early.start();
  // The build was begun by start(), so this call has to wait for that result if it is not ready,
  // and must not build again.
  auto taken = early.factory(http_client_options("UA/2.0"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "client for UA/2.0");
  // The kept result is given again, even though it is an error: a failed build is not retried for
  // the same settings.
  EXPECT_EQ(early.factory(http_client_options("UA/2.0")).error(), "client for UA/2.0");
  EXPECT_EQ(early.factory(http_client_options("Other/1")).error(), "client for Other/1");

  // Setup may come first: its call starts the build itself.
  EarlyHttpClient unstarted = early_http_client("UA/3.0", probe);
  EXPECT_EQ(unstarted.factory(http_client_options("UA/3.0")).error(), "client for UA/3.0");
  // A start after the factory call must add no build; the count below would be 4 otherwise.
  unstarted.start();

  std::lock_guard lock(mutex);
  // Two starts and two calls for UA/2.0 make one build, Other/1 makes one, and UA/3.0 makes one: 3
  // in all. The order is fixed because each factory call returned before the next build began.
  ASSERT_EQ(builds.size(), 3u);
  EXPECT_EQ(builds[0].first, "UA/2.0");
  EXPECT_NE(builds[0].second, std::this_thread::get_id());
  EXPECT_EQ(builds[1].first, "Other/1");
  EXPECT_EQ(builds[2].first, "UA/3.0");
  EXPECT_NE(builds[2].second, std::this_thread::get_id());
}

// The desktop can ask for the main window at any time, also between the program's start and
// its setup step: such requests wait for setup, which opens "main" itself.
TEST_F(SetupTest, ReopenAndSecondLaunchBeforeSetupLeaveTheWindowToSetup) {
  shell.fire_run_event(shell::RunEvent::Reopen);
  shell.second_instance({"mirvale", "ferrolin://auth?code=0123456789abcdef0123456789abcdef"}, "/tmp");
  // The handlers above ran without an App, so they have to cope with there being none.
  EXPECT_FALSE(shell.app());
  EXPECT_TRUE(shell.build_attempts().empty());

  ASSERT_TRUE(shell.run_setup());
  EXPECT_EQ(shell.build_attempts(), std::vector<std::string>{"main"});
  // Setup may already have made calls on the window; the count taken here separates them from
  // those that Reopen makes.
  std::size_t before = shell.fake_window("main")->calls().size();
  shell.fire_run_event(shell::RunEvent::Reopen);
  const auto& calls = shell.fake_window("main")->calls();
  // The comparison is ordered: the window leaves its minimised state and is shown before it gets
  // the focus.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_EQ(shell.build_attempts(), std::vector<std::string>{"main"});
}

TEST_F(SetupTest, FailsWhenTheClientOrTheMainWindowCannotBeBuilt) {
  // This works although the configuration is already made, because its factory shares the record.
  probe.record->fail = "curl is broken";
  auto no_client = shell.run_setup();
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error(), "curl is broken");
  // The client is built before any window, so a broken client leaves no window behind.
  EXPECT_TRUE(shell.build_attempts().empty());

  // A second shell with a working factory keeps the window's failure apart from the client's.
  fake::FakeShell other;
  other.config() = make_shell_config(test_captures(), ContextHooks{}, ClientProbe{}.factory());
  other.fail_build("no display");
  auto no_window = other.run_setup();
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error(), "no display");
}

TEST(DefaultDownloadDir, FallsBackFromTheDownloadFolderToHomeToTheTemporaryFolder) {
  // The setenv calls below may invalidate this pointer, so the text is copied at once and the
  // pointer later serves only as a yes-or-no flag.
  const char* saved = std::getenv("TMPDIR");
  std::string saved_text = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp-test", 1);
  EXPECT_EQ(default_download_dir(shell::Paths{"/c", "/h/Tải về", "/h"}), "/h/Tải về/Mirvale");
  // "Downloads" is added only when the home folder stands in for a missing download folder;
  // "Mirvale" is added in every case.
  EXPECT_EQ(default_download_dir(shell::Paths{"/c", std::nullopt, "/h"}), "/h/Downloads/Mirvale");
  EXPECT_EQ(default_download_dir(shell::Paths{"/c", std::nullopt, std::nullopt}), "/var/tmp-test/Mirvale");
  // An empty TMPDIR counts as unset, which leads to "/tmp".
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(default_download_dir(shell::Paths{"/c", std::nullopt, std::nullopt}), "/tmp/Mirvale");
  // The environment belongs to the whole process, so tests that run later need the old state back,
  // including "not set at all".
  if (saved) {
    setenv("TMPDIR", saved_text.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(ShellConfig, WiresTheHandlersAndTheContext) {
  auto context = context::build_application_context(context::built_in_assets(), "https://mirvale.example");
  ASSERT_TRUE(context) << context.error();
  // Shared, because the hooks take the context while the test still compares the icon with it.
  auto shared = std::make_shared<const context::ApplicationContext>(std::move(*context));
  shell::ShellConfig config = make_shell_config(test_captures(), context_hooks(shared, "https://mirvale.example"), ClientProbe{}.factory());

  EXPECT_EQ(config.app_id, "vn.mirvale.Mirvale");
  EXPECT_EQ(config.app_name, "Mirvale");
  // The context's icon becomes the windows' default icon, pixel for pixel.
  ASSERT_TRUE(config.default_window_icon);
  ASSERT_TRUE(shared->default_window_icon);
  EXPECT_EQ(config.default_window_icon->width, 32u);
  EXPECT_EQ(config.default_window_icon->height, 32u);
  EXPECT_EQ(config.default_window_icon->rgba, shared->default_window_icon->rgba);
  EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"ferrolin"});
  EXPECT_EQ(config.window_state_file, ".window-state.json");
  ASSERT_TRUE(config.window_state_filter);
  EXPECT_TRUE(config.window_state_filter("main"));
  // Labels are compared exactly, case included.
  EXPECT_FALSE(config.window_state_filter("Main"));
  ASSERT_TRUE(config.app_assets);
  auto boot = config.app_assets("/index.html");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->status, 200);
  // The boot page's browser button opens the origin this build serves.
  EXPECT_NE(boot->body.find("var ORIGIN = \"https://mirvale.example\""), std::string::npos);
  // No placeholder is left anywhere in the page, so each occurrence was replaced and not just the
  // first.
  EXPECT_EQ(boot->body.find("__MVN_ORIGIN__"), std::string::npos);
  // Web views show the boot page's own background before a page paints, light and dark.
  auto css_hex = [](shell::Rgb c) {
    // "#rrggbb" takes seven characters, and the terminating NUL fills the eighth.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return std::string(text);
  };
  ASSERT_TRUE(config.page_background_light && config.page_background_dark);
  // Searching with this prefix ties the colour to the dark rules instead of finding it anywhere in
  // the page. The match is literal, so even a space added to the page's CSS breaks it.
  const std::string dark_rules = "@media (prefers-color-scheme:dark){:root{--bg:";
  EXPECT_NE(boot->body.find(":root{--bg:" + css_hex(*config.page_background_light) + ";"), std::string::npos);
  EXPECT_NE(boot->body.find(dark_rules + css_hex(*config.page_background_dark) + ";"), std::string::npos);

  // The configuration is moved away here, so checks that read `config` have to stand above this
  // line.
  fake::FakeShell shell(std::move(config));
  ASSERT_TRUE(shell.run_setup());
  // The grants are checked before the dispatcher: a service page may not ask for info,
  // the boot page in "main" may.
  fake::Reply refused = shell.invoke("info", "{}", "main", "https://evil.example/");
  ASSERT_TRUE(shell.wait(refused));
  EXPECT_EQ(refused->error(), "Command info not allowed by ACL");
  fake::Reply info = shell.invoke("info", "{}", "main", "mvapp://localhost/index.html");
  ASSERT_TRUE(shell.wait(info));
  EXPECT_TRUE(info->value().starts_with(R"({"app":"2.0.0")")) << info->error();
}

TEST(ShellConfig, ThePrintSchemeServesTheCurrentDocumentForAnyPath) {
  fake::FakeShell shell(make_shell_config(test_captures(), ContextHooks{}, ClientProbe{}.factory()));
  auto app = testing::manage_test_app(shell, testing::unused_temp_path("print"));
  // With no document set yet, the scheme answers 200 with an empty body and not an error.
  auto empty = shell.fetch_scheme("mvprint", "mvprint://localhost/", "/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->whole_body(), "");
  app->print_document.value = make_print_document("<p>Hóa đơn</p>");
  // The path and query look like an image, yet the document is served: neither is used to choose
  // the content.
  auto doc = shell.fetch_scheme("mvprint", "mvprint://localhost/img/logo.png?x=1", "/img/logo.png");
  ASSERT_TRUE(doc);
  // "no-store" keeps a web view from showing an earlier document again when the same address is
  // loaded for the next print.
  EXPECT_EQ(doc->headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}));
  // The ready script follows the given markup, so the body is longer than the text passed in.
  EXPECT_EQ(doc->whole_body(), "<p>Hóa đơn</p>" + std::string(print_ready_script()));
}

}  // namespace
}  // namespace mirvale
