// Printing against the fake shell: print_window, print_html and its print window, the
// readiness marker, the mvprint scheme and the print document's (absent) grants.
#include <gtest/gtest.h>

#include "support/grant_check.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/grants.hpp"
#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/print_scheme.hpp"
#include "desktop/print_window.hpp"
#include "desktop/window_factory.hpp"
#include "fake_shell/fake_shell.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/url/url.hpp"
#include "shell_test_app.hpp"

namespace mirvale {
namespace {

using mirvale::testing::check_top;

const std::string kPrefix = "Bản in — ";

class PrintTest : public ::testing::Test {
 protected:
  PrintTest() {
    shell.config().schemes.emplace_back(kPrintScheme, serve_print_document);
    app = testing::manage_test_app(shell, testing::unused_temp_path("print"));
  }

  // Runs the command body itself, as the dispatcher's task would, without turning a
  // document of tens of megabytes into JSON first. The print window it builds asks for its
  // document, as a real one does when it loads, unless `load` is false.
  commands::Answer print_html(std::string html, std::string title, bool load = true) {
    struct Slot {
      std::mutex lock;
      std::optional<commands::Answer> answer;
    };
    auto slot = std::make_shared<Slot>();
    const std::size_t built_before = shell.built().size();
    runtime::spawn(runtime.workers().get_executor(),
                   [](shell::Shell& shell, std::shared_ptr<App> app, std::string html, std::string title,
                      std::shared_ptr<Slot> slot) -> asio::awaitable<void> {
                     auto answer = co_await commands::print_html(shell, app, std::move(html), std::move(title));
                     std::lock_guard lock(slot->lock);
                     slot->answer = std::move(answer);
                   }(shell, app, std::move(html), std::move(title), slot));
    auto answered = [&] {
      std::lock_guard lock(slot->lock);
      return slot->answer.has_value();
    };
    auto window_built = [&] { return shell.built().size() > built_before && shell.fake_window("print"); };
    EXPECT_TRUE(shell.run_until([&] { return answered() || window_built(); })) << "print_html never got on";
    if (!answered() && load) shell.fetch_scheme("mvprint", "mvprint://localhost/ban-in", "/ban-in", "print");
    if (load) {
      EXPECT_TRUE(shell.run_until(answered)) << "print_html never answered";
    }
    std::lock_guard lock(slot->lock);
    return slot->answer.value_or(std::unexpected(std::string("no answer")));
  }

  std::string stored_document() const {
    std::lock_guard lock(app->print_document.lock);
    return print_document_text(app->print_document.value);
  }

  fake::FakeShell shell;
  std::shared_ptr<App> app;
  runtime::Runtime runtime{runtime::RuntimeOptions{2, 2}};  // destroyed before the shell
};

TEST(PrintDocument, ReadinessScriptGoesBeforeTheLastBodyEndTag) {
  const std::string script(print_ready_script());
  struct Case {
    std::string html;
    std::string document;
  };
  const Case cases[] = {
      {"<html><body><p>x</p></body></html>", "<html><body><p>x</p>" + script + "</body></html>"},
      // An earlier one may stand in a comment or in a script's text.
      {"<body><!-- </body> --><p>y</p></body>\n", "<body><!-- </body> --><p>y</p>" + script + "</body>\n"},
      // The search is exact: capitals are not the tag it looks for.
      {"<HTML><BODY>z</BODY></HTML>", "<HTML><BODY>z</BODY></HTML>" + script},
      {"<p>no body end</p>", "<p>no body end</p>" + script},
      {"", script},
      {"</body>", script + "</body>"},
  };
  for (const Case& c : cases) EXPECT_EQ(print_document_text(make_print_document(c.html)), c.document) << c.html;
}

TEST(PrintDocument, ReadinessScriptIsOneSelfCallingScriptElement) {
  const std::string_view script = print_ready_script();
  EXPECT_EQ(script.size(), 686u);
  EXPECT_TRUE(script.starts_with("<script>(function(){"));
  EXPECT_TRUE(script.ends_with("})();</script>"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 3) << "four lines";
  EXPECT_NE(script.find("document.title=\"__MVN_PRINT_READY__\""), std::string_view::npos);
  EXPECT_NE(script.find("},250)"), std::string_view::npos);
  EXPECT_NE(script.find("setTimeout(ready,10000)"), std::string_view::npos);
}

TEST(PrintDocument, WindowTitleIsTheTrimmedPageTitleCutTo80Characters) {
  const std::string eighty_vi = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "ệ";
    return s;
  }();
  struct Case {
    std::string title;
    std::string window_title;
  };
  const Case cases[] = {
      {"", kPrefix},
      {" \t\n\u3000\u00a0", kPrefix},  // Unicode white space only
      {"  Hoá đơn tháng 5  ", kPrefix + "Hoá đơn tháng 5"},
      {"\u2003" + eighty_vi + std::string(20, 'x'), kPrefix + eighty_vi},
      {std::string(100, 'a'), kPrefix + std::string(80, 'a')},
      {std::string(80, 'b') + "   ", kPrefix + std::string(80, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(print_window_title(c.title), c.window_title) << c.title;
}

TEST_F(PrintTest, PrintHtmlStoresTheDocumentAndOpensThePrintWindow) {
  auto answer = print_html("<html><body>Hoá đơn</body></html>", "  Hoá đơn  ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "true");
  EXPECT_EQ(stored_document(),
            "<html><body>Hoá đơn" + std::string(print_ready_script()) + "</body></html>");

  fake::FakeWindow* window = shell.fake_window("print");
  ASSERT_NE(window, nullptr);
  const shell::WindowOptions& options = window->options();
  EXPECT_EQ(options.url, "mvprint://localhost/ban-in");
  EXPECT_FALSE(options.app_path);
  EXPECT_EQ(options.title, kPrefix + "Hoá đơn");
  EXPECT_EQ(window->title(), kPrefix + "Hoá đơn");
  EXPECT_EQ(options.inner_size.width, 900);
  EXPECT_EQ(options.inner_size.height, 1000);
  EXPECT_EQ(options.user_agent, "TestAgent/1.0");
  // None of what the window factory gives the service's windows.
  EXPECT_FALSE(options.min_inner_size);
  EXPECT_FALSE(options.center);
  EXPECT_FALSE(options.position);
  EXPECT_FALSE(options.theme);
  EXPECT_TRUE(options.scripts.empty());
  EXPECT_FALSE(options.popup);
  EXPECT_TRUE(options.on_title_changed);
  EXPECT_EQ(window->count("set_focus"), 1u);
  EXPECT_EQ(window->count("print"), 0u) << "printing waits for the document's marker";
  EXPECT_TRUE(shell.ui_violations().empty());
}

// The document keeps the page's links and inline handlers: they lead the print window
// where they would lead any other window, and no further.
TEST_F(PrintTest, PrintWindowFollowsTheSamePoliciesAsTheOthers) {
  ASSERT_TRUE(print_html("<a href='https://accounts.google.com/signin'>x</a>", "Hoá đơn"));
  fake::FakeWindow* window = shell.fake_window("print");
  ASSERT_NE(window, nullptr);
  auto url = [](const char* text) { return *url::parse(text); };

  EXPECT_FALSE(window->navigate(url("https://accounts.google.com/signin/v2")));
  EXPECT_FALSE(window->navigate(url("file:///etc/passwd")));
  EXPECT_TRUE(window->navigate(url("mvprint://localhost/ban-in")));
  // The print document is not a page of the service: its window-open requests count only
  // at the user's click, and then another site goes to the system.
  EXPECT_EQ(window->request_new_window(url("https://other.example/by-script")), nullptr);
  shell::PopupFeatures clicked;
  clicked.opener_url = "mvprint://localhost/ban-in";
  clicked.user_gesture = true;
  EXPECT_EQ(window->request_new_window(url("https://other.example/"), std::move(clicked)), nullptr);
  EXPECT_EQ(shell.opened_uris(),
            (std::vector<std::string>{"https://accounts.google.com/signin/v2", "https://other.example/"}));
  ASSERT_TRUE(window->options().on_download);
  // A deep link that the print document follows is not the service's page's own.
  ASSERT_TRUE(window->options().on_deep_link);
  window->options().on_deep_link(url("ferrolin://auth?code=0123456789abcdef0123456789abcdef"),
                                 "mvprint://localhost/ban-in");
  EXPECT_EQ(shell.fake_window("main"), nullptr) << "no window raised";
  std::lock_guard lock(app->pending_target.lock);
  EXPECT_FALSE(app->pending_target.value);
}

// Calls made in one tick (two frames printing at once, say) take turns in the order they
// came: each caller's answer, its window's title and the document that window is served
// agree, and no call replaces a window before that window has asked for its document.
TEST_F(PrintTest, SimultaneousCallsRunOneAtATimeInOrder) {
  shell.config().invoke = invoke_command;
  std::vector<fake::Reply> replies;
  for (const char* name : {"A", "B", "C"}) {
    const std::string args = std::string(R"({"html":"<body>)") + name + R"(</body>","title":")" + name + R"("})";
    replies.push_back(shell.invoke("print_html", args, "main", "https://mirvale.example/desktop/"));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string name(1, static_cast<char>('A' + i));
    ASSERT_TRUE(shell.wait(replies[i])) << name;
    EXPECT_EQ(replies[i]->result(), "true") << name;
    EXPECT_EQ(shell.built().size(), i + 1) << name;
    fake::FakeWindow* window = shell.fake_window("print");
    ASSERT_NE(window, nullptr) << name;
    EXPECT_EQ(window->title(), kPrefix + name);
    // Until this window has its document, the next call waits.
    shell.run_until([] { return false; }, std::chrono::milliseconds(300));
    for (std::size_t j = i + 1; j < replies.size(); ++j) EXPECT_FALSE(replies[j]->answered()) << name;
    EXPECT_EQ(shell.built().size(), i + 1) << name;
    auto served = shell.fetch_scheme("mvprint", "mvprint://localhost/ban-in", "/ban-in", "print");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->whole_body(), "<body>" + name + std::string(print_ready_script()) + "</body>");
  }
  EXPECT_EQ(shell.build_attempts(), (std::vector<std::string>{"print", "print", "print"}));
}

TEST_F(PrintTest, WindowClosedBeforeItShowedItsDocumentEndsItsTurn) {
  shell.config().on_window_event = on_print_window_event;
  shell.config().invoke = invoke_command;
  auto first = shell.invoke("print_html", R"({"html":"<p>x</p>","title":"x"})", "main",
                            "https://mirvale.example/desktop/");
  auto second = shell.invoke("print_html", R"({"html":"<p>y</p>","title":"y"})", "main",
                             "https://mirvale.example/desktop/");
  ASSERT_TRUE(shell.wait(first));
  EXPECT_EQ(first->result(), "true");
  shell.run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(second->answered());
  ASSERT_TRUE(shell.fake_window("print")->destroy());
  ASSERT_TRUE(shell.wait(second));
  EXPECT_EQ(second->result(), "true");
  EXPECT_EQ(shell.fake_window("print")->title(), kPrefix + "y");
}

TEST(PrintGrants, ThePrintDocumentHoldsNoGrant) {
  auto grants = context::build_grant_set(testing::kTestOrigin);
  ASSERT_TRUE(grants) << grants.error();
  for (std::string_view command : context::kAppCommands) {
    auto refused = check_top(*grants, command, "print", "mvprint://localhost/ban-in");
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), "Command " + std::string(command) + " not allowed by ACL");
  }
}

TEST_F(PrintTest, SizeLimitIsCheckedBeforeAnythingIsTouched) {
  ASSERT_TRUE(print_html("<p>first</p>", "first"));
  fake::FakeWindow* first = shell.fake_window("print");
  ASSERT_NE(first, nullptr);
  const std::string first_document = stored_document();

  auto over = print_html(std::string(kPrintHtmlLimit + 1, 'a'), "big");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Nội dung in quá lớn.");
  EXPECT_EQ(shell.fake_window("print"), first);
  EXPECT_EQ(first->count("destroy"), 0u);
  EXPECT_EQ(stored_document(), first_document);
  EXPECT_EQ(shell.build_attempts().size(), 1u);

  auto at_limit = print_html(std::string(kPrintHtmlLimit, 'a'), "big");
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(stored_document().size(), kPrintHtmlLimit + print_ready_script().size());
}

TEST_F(PrintTest, SecondPrintHtmlReplacesTheWindowAndTheDocument) {
  ASSERT_TRUE(print_html("<body>one</body>", "one"));
  fake::FakeWindow* first = shell.fake_window("print");
  ASSERT_NE(first, nullptr);

  ASSERT_TRUE(print_html("<body>two</body>", "two"));
  EXPECT_TRUE(first->destroyed());
  fake::FakeWindow* second = shell.fake_window("print");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->title(), kPrefix + "two");
  EXPECT_EQ(stored_document(), "<body>two" + std::string(print_ready_script()) + "</body>");
  EXPECT_EQ(shell.built().size(), 2u);

  // A window that will not go makes the new build fail; the document stays the one that
  // window shows, so that a reload of it does not show another call's document.
  second->fail("destroy", "busy");
  auto third = print_html("<body>three</body>", "three");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "Không mở được cửa sổ in: a window with the label `print` already exists");
  EXPECT_EQ(stored_document(), "<body>two" + std::string(print_ready_script()) + "</body>");
}

TEST_F(PrintTest, FailedBuildIsWordedAndLeavesTheDocumentAsItWas) {
  ASSERT_TRUE(print_html("<p>x</p>", "x"));
  shell.fail_build("no display");
  auto answer = print_html("<p>y</p>", "y");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Không mở được cửa sổ in: no display");
  EXPECT_EQ(stored_document(), "<p>x</p>" + std::string(print_ready_script()));
}

TEST_F(PrintTest, MarkerPrintsOnceAcrossReloads) {
  ASSERT_TRUE(print_html("<p>x</p>", "Bảng lương"));
  fake::FakeWindow* window = shell.fake_window("print");
  ASSERT_NE(window, nullptr);

  // Any other title leaves the window as it was built.
  window->page_title_changed("Bảng lương");
  window->page_title_changed("__MVN_PRINT_READY__ ");
  EXPECT_EQ(window->count("set_title"), 0u);
  EXPECT_EQ(window->count("print"), 0u);

  window->page_title_changed("__MVN_PRINT_READY__");
  EXPECT_EQ(window->count("print"), 1u);
  ASSERT_EQ(window->titles_set().size(), 1u);
  EXPECT_EQ(window->titles_set()[0], kPrefix + "Bảng lương");

  // A reload shows the marker again: the title comes back, the print does not.
  window->page_title_changed("Bảng lương");
  window->page_title_changed("__MVN_PRINT_READY__");
  EXPECT_EQ(window->count("print"), 1u);
  EXPECT_EQ(window->titles_set().size(), 2u);
  EXPECT_EQ(window->title(), kPrefix + "Bảng lương");
}

TEST_F(PrintTest, FailedPrintIsReportedOnStandardErrorOnly) {
  ASSERT_TRUE(print_html("<p>x</p>", "x"));
  fake::FakeWindow* window = shell.fake_window("print");
  ASSERT_NE(window, nullptr);
  window->fail("print", "no printer");
  window->fail("set_title", "gone");

  ::testing::internal::CaptureStderr();
  window->page_title_changed("__MVN_PRINT_READY__");
  window->page_title_changed("__MVN_PRINT_READY__");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "in thất bại: no printer\n");
  EXPECT_EQ(window->count("print"), 1u) << "the flag stays set after a failed print";
}

// A print job fails after its request was accepted, when no page waits any more: both
// roads report it on standard error.
TEST_F(PrintTest, PrintJobThatFailsLaterIsReported) {
  ASSERT_TRUE(print_html("<p>x</p>", "x"));
  fake::FakeWindow* print = shell.fake_window("print");
  ASSERT_NE(print, nullptr);
  print->page_title_changed("__MVN_PRINT_READY__");
  auto w1 = shell.build_window({.label = "w1"});
  ASSERT_TRUE(w1);
  ASSERT_TRUE(commands::print_window(shell, **w1));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(print->fail_print_job("cannot write output.pdf"));
  EXPECT_TRUE(shell.fake_window("w1")->fail_print_job("printer stopped"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "in thất bại: cannot write output.pdf\nin thất bại: printer stopped\n");
}

TEST_F(PrintTest, PrintWindowPrintsTheCallingWindow) {
  auto w1 = shell.build_window({.label = "w1"});
  ASSERT_TRUE(w1);
  auto answer = commands::print_window(shell, **w1);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "true");
  EXPECT_EQ(shell.fake_window("w1")->count("print"), 1u);

  shell.fake_window("w1")->fail("print", "dialog busy");
  answer = commands::print_window(shell, **w1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Không mở được hộp thoại in: dialog busy");
}

TEST_F(PrintTest, SchemeAnswersTheCurrentDocumentForEveryPath) {
  auto check = [&](const std::string& path, const std::string& body) {
    auto response = shell.fetch_scheme("mvprint", "mvprint://localhost" + path, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200);
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    EXPECT_EQ(response->headers, headers);
    EXPECT_EQ(response->whole_body(), body) << path;
  };
  // Before any print_html: an empty document.
  check("/ban-in", "");

  ASSERT_TRUE(print_html("<body><img src=\"logo.png\"></body>", "t"));
  const std::string document = stored_document();
  for (std::string path : {"/ban-in", "/logo.png", "/", "/a/b?c=d"}) check(path, document);
}

}  // namespace
}  // namespace mirvale
