// The IPC dispatcher against the fake shell: names, argument decoding and its error
// texts, synchronous and asynchronous commands, and the answers of info, settings_get,
// dl_status and boot_target.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <filesystem>
#include <future>
#include <string>

#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "fake_shell/fake_shell.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell_test_app.hpp"
#include "support/temp_dir.hpp"

namespace mirvale {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    shell.config().invoke = invoke_command;
    app = testing::manage_test_app(shell, testing::unused_temp_path("dispatch"));
  }

  // Calls and waits for the answer, whatever thread it comes from.
  fake::Reply call(const std::string& command, const std::string& args, const std::string& label = "main") {
    fake::Reply reply = shell.invoke(command, args, label);
    EXPECT_TRUE(shell.wait(reply)) << command << " never answered";
    EXPECT_EQ(reply->times_answered(), 1);
    return reply;
  }

  fake::FakeShell shell;
  std::shared_ptr<App> app;
  runtime::Runtime runtime{runtime::RuntimeOptions{2, 2}};  // destroyed before the shell
};

TEST_F(DispatcherTest, NamesOutsideTheTableAreNotFound) {
  using namespace std::string_literals;
  // A NUL inside a name is part of the name, not its end.
  for (std::string name : {"Info"s, "info "s, "unknown"s, ""s, "boot_target\n"s, "settings_get\0evil"s, "info\0"s}) {
    shell::IpcCall ipc{name, "{}", "main", "mvapp://localhost/index.html"};
    bool replied = false;
    shell::IpcReply reply = [&](std::expected<std::string, std::string>) { replied = true; };
    EXPECT_FALSE(dispatch_command(shell, std::move(ipc), std::move(reply))) << name;
    EXPECT_FALSE(replied);
    EXPECT_EQ(ipc.command, name) << "the call must be left to the shell";
    EXPECT_EQ(call(name, "{}")->error(), "Command " + name + " not found");
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"notify", R"({"title":"t"})",
       "invalid args `body` for command `notify`: command notify missing required key body"},
      // The first argument in the command's order decides.
      {"notify", R"({})", "invalid args `title` for command `notify`: command notify missing required key title"},
      {"settings_set", R"({"theme":"dark"})",
       "invalid args `patch` for command `settings_set`: command settings_set missing required key patch"},
      {"set_badge", R"({"n":2.5})",
       "invalid args `n` for command `set_badge`: invalid type: floating point `2.5`, expected a signed 64-bit "
       "integer"},
      {"set_badge", R"({"n":"4"})",
       "invalid args `n` for command `set_badge`: invalid type: string, expected a signed 64-bit integer"},
      {"set_badge", R"({"n":null})",
       "invalid args `n` for command `set_badge`: invalid type: null, expected a signed 64-bit integer"},
      {"set_badge", R"({"n":9223372036854775808})",
       "invalid args `n` for command `set_badge`: invalid value: integer `9223372036854775808`, expected a "
       "signed 64-bit integer"},
      {"open_external", R"({"url":null})",
       "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
      {"dl_reveal", R"({"id":7})", "invalid args `id` for command `dl_reveal`: invalid type: integer `7`, expected a string"},
      {"open_path", R"([])", "invalid args `path` for command `open_path`: command open_path missing required key path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args)->error(), c.error) << c.command << " " << c.args;
  }
}

TEST_F(DispatcherTest, ArgumentsThatDecodeReachTheBody) {
  // Whatever the body answers, it is not the dispatcher's argument error.
  struct Case {
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"set_badge", R"({"n":-4})"},
      {"set_badge", R"({"n":9223372036854775807})"},
      {"settings_set", R"({"patch":null})"},  // null is a value for "any JSON value"
      {"settings_set", R"({"patch":[]})"},
      {"open_external", R"({"url":"https://x.example/","other":1})"},  // extra members are ignored
  };
  for (const Case& c : cases) {
    fake::Reply reply = call(c.command, c.args);
    EXPECT_FALSE(reply->error().starts_with("invalid args")) << c.command << " " << c.args << ": " << reply->error();
  }
}

TEST_F(DispatcherTest, PayloadThatIsNotJsonFailsTheFirstKeyWithTheReadersText) {
  std::string error = call("notify", "{title:")->error();
  EXPECT_TRUE(error.starts_with("invalid args `title` for command `notify`: ")) << error;
  EXPECT_GT(error.size(), std::string("invalid args `title` for command `notify`: ").size());
  // Commands without keys do not look at the payload.
  EXPECT_EQ(call("boot_target", "{title:")->value(), R"("https://mirvale.example/desktop/")");
}

// Arguments nested deeper than the bound are refused while they are read, before a value
// exists that a copy (an argument of any JSON value) or the answer could walk recursively.
TEST_F(DispatcherTest, DeeplyNestedArgumentsAreRefusedBeforeAnyValueIsBuilt) {
  const auto deep = [](std::size_t levels) {
    return R"({"patch":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const std::string refused =
      "invalid args `patch` for command `settings_set`: arrays and objects nested deeper than 64 levels";
  const std::string settings = call("settings_get", "{}")->value();
  EXPECT_EQ(call("settings_set", deep(22000))->error(), refused);
  EXPECT_EQ(call("settings_set", deep(64))->error(), refused);
  // 63 levels inside the argument object: decoded, then refused by the body as any array is.
  EXPECT_EQ(call("settings_set", deep(63))->error(), "Dữ liệu cài đặt không hợp lệ.");
  EXPECT_EQ(call("settings_get", "{}")->value(), settings);
  // An asynchronous command reads them on its worker, with the same bound.
  std::string download = R"({"url":"https://mirvale.example/f","name":"a","sub":"","x":)";
  for (int i = 0; i < 22000; ++i) download += R"({"a":)";
  download += "0" + std::string(22001, '}');
  EXPECT_EQ(call("download", download)->error(),
            "invalid args `url` for command `download`: arrays and objects nested deeper than 64 levels");
}

TEST_F(DispatcherTest, AsyncCommandsDecodeTheirArgumentsWhenTheTaskRuns) {
  runtime::Runtime single{runtime::RuntimeOptions{1, 1}};
  std::promise<void> release;
  asio::post(single.workers(), [gate = release.get_future().share()] { gate.wait(); });

  fake::Reply reply = shell.invoke("open_window", R"({"url":"https://mirvale.example/"})");
  // The only worker is held: the task has not run, so nothing has been answered yet.
  shell.run_pending();
  EXPECT_FALSE(reply->answered());

  release.set_value();
  ASSERT_TRUE(shell.wait(reply));
  EXPECT_EQ(reply->error(),
            "invalid args `title` for command `open_window`: command open_window missing required key title");
}

TEST_F(DispatcherTest, TwoServerChecksBothAnswer) {
  // Nothing listens on port 1: both checks fail to connect, each with its own answer.
  app->site.origin = "http://127.0.0.1:1";
  auto client = http::Client::create(http::ClientOptions{});
  ASSERT_TRUE(client) << client.error();
  app->http_client = *client;
  fake::Reply first = shell.invoke("check_server", "{}");
  fake::Reply second = shell.invoke("check_server", "{}");
  ASSERT_TRUE(shell.wait(first));
  ASSERT_TRUE(shell.wait(second));
  EXPECT_EQ(first->error(), "Không kết nối được Mirvale. Kiểm tra Wi-Fi / mạng rồi thử lại.");
  EXPECT_EQ(second->error(), first->error());
}

TEST_F(DispatcherTest, InfoListsItsEightKeysInAlphabeticalOrder) {
  shell.set_webview_version("2.50.1");
  std::string text = call("info", "{}")->value();
  auto info = json::parse_strict(text);
  ASSERT_TRUE(info) << text;
  std::vector<std::string> keys;
  for (auto& [key, value] : info->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "arch", "dl_dir", "engine", "ext_login", "os", "os_name",
                                            "webview"}));
  EXPECT_TRUE(text.starts_with(R"({"app":"2.0.0","arch":")")) << text;
  EXPECT_EQ((*info)["dl_dir"], app->settings_store.default_dl_dir.string());
  EXPECT_EQ((*info)["engine"], "webkitgtk");
  EXPECT_EQ((*info)["ext_login"], true);
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_EQ((*info)["webview"], "2.50.1");
  EXPECT_FALSE((*info)["os_name"].get<std::string>().empty());
}

TEST_F(DispatcherTest, SettingsGetAnswersTheFolderInForceAndTheTheme) {
  app->settings_store.current.theme = "dark";
  EXPECT_EQ(call("settings_get", "{}")->value(),
            R"({"dl_dir":")" + app->settings_store.default_dl_dir.string() + R"(","theme":"dark"})");
}

// Repeated calls may reuse an earlier answer, but never one made from other inputs: a
// changed theme, a chosen folder, and that folder's removal all show at the next call.
TEST_F(DispatcherTest, InfoAndSettingsGetFollowEveryChangeOfTheirInputs) {
  const std::string fallback = app->settings_store.default_dl_dir.string();
  testing::TempDir folder("mirvale-dispatcher");
  const std::filesystem::path chosen = folder.path() / "chosen";
  std::filesystem::create_directories(chosen);
  auto expect_folder = [&](const std::string& folder, const std::string& theme) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      EXPECT_EQ(call("settings_get", "{}")->value(),
                R"({"dl_dir":")" + folder + R"(","theme":")" + theme + R"("})");
      EXPECT_EQ((*json::parse_strict(call("info", "{}")->value()))["dl_dir"], folder);
    }
  };
  expect_folder(fallback, "auto");
  app->settings_store.current.theme = "dark";
  expect_folder(fallback, "dark");
  app->settings_store.current.dl_dir = chosen.string();
  expect_folder(chosen.string(), "dark");
  std::filesystem::remove(chosen);
  expect_folder(fallback, "dark");
}

TEST_F(DispatcherTest, DownloadStatusKeepsTableOrderAndFieldOrderWithoutTheUrl) {
  EXPECT_EQ(call("dl_status", "{}")->value(), "[]");
  app->download_table.records = {
      {"d1", "a.pdf", "done", 10, 10, "/d/a.pdf", "", "https://secret.example/a"},
      {"d2", "b \"x\".zip", "err", 18446744073709551615ull, 0, "/d/b.zip", "Lỗi", "https://secret.example/b"},
  };
  EXPECT_EQ(call("dl_status", "{}")->value(),
            R"([{"id":"d1","name":"a.pdf","state":"done","done":10,"total":10,"path":"/d/a.pdf","err":""},)"
            R"({"id":"d2","name":"b \"x\".zip","state":"err","done":18446744073709551615,"total":0,)"
            R"("path":"/d/b.zip","err":"Lỗi"}])");
}

TEST_F(DispatcherTest, BootTargetTakesThePendingTargetOnceThenAnswersTheDefault) {
  app->pending_target.value = "https://mirvale.example/api.php?applogin=abc&desk=1";
  EXPECT_EQ(call("boot_target", "{}")->value(), R"("https://mirvale.example/api.php?applogin=abc&desk=1")");
  EXPECT_FALSE(app->pending_target.value.has_value());
  EXPECT_EQ(call("boot_target", "{}")->value(), R"("https://mirvale.example/desktop/")");
}

TEST_F(DispatcherTest, PrintWindowFromAnUnknownWindowIsRefused) {
  EXPECT_EQ(call("print_window", "{}", "ghost")->error(), "could not find the calling window `ghost`");
}

}  // namespace
}  // namespace mirvale
