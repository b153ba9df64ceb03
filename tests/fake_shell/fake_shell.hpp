// An in-memory window shell for unit tests: implements shell::Shell and shell::Window
// without a display, records every call the program makes, and lets a test play the
// part of the user, the pages and the desktop (fire events, choose answers).
//
// Threads. The thread that constructs the FakeShell is its UI thread; tests drive
// everything from there. Jobs posted to ui() (from any thread) wait in a queue until
// the test runs them with run_pending() or run_until(), so what happens when is up to
// the test. Methods the contract reserves for the UI thread record a violation when
// called from another thread (see ui_violations()) instead of crashing the test.
//
// Typical use:
//
//   fake::FakeShell shell(make_shell_config(...));   // or a bare ShellConfig
//   ASSERT_TRUE(shell.run_setup());
//   auto reply = shell.invoke("info", "{}", "main", "mvapp://localhost/index.html");
//   ASSERT_TRUE(shell.wait(reply));                   // runs posted jobs until answered
//   EXPECT_EQ(reply->value(), ...);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime/ui_bridge.hpp"
#include "platform/shell/shell.hpp"

namespace mirvale::fake {

// The test thread's job queue. post() may be called from any thread; jobs run only
// inside run_pending()/run_until() on the owning thread.
class FakeUi final : public runtime::UiBridge {
 public:
  FakeUi();
  void post(std::function<void()> job) override;
  bool on_ui_thread() const override;

  // Runs queued jobs, and the jobs they post, until the queue is empty. Answers how
  // many ran.
  std::size_t run_pending();
  // Runs jobs as they arrive until `done()` holds. Gives up after `limit` (a guard
  // against a hung test, not a timing check) and answers whether `done()` held.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::size_t queued() const;
  // Destroys the queued jobs without running them.
  void drop_pending();

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> jobs_;
  std::thread::id owner_;
};

// The answer to one IPC call, filled by the program's IpcReply from any thread.
class ReplySlot {
 public:
  bool answered() const;
  // The JSON text or the error text; call only once answered().
  std::expected<std::string, std::string> result() const;
  std::string value() const;  // the JSON text; empty when the answer was an error
  std::string error() const;  // the error text; empty when the answer was a value
  // How many times the reply function was called (the contract allows exactly one).
  int times_answered() const;

 private:
  friend class FakeShell;
  void set(std::expected<std::string, std::string> r);
  mutable std::mutex mutex_;
  std::optional<std::expected<std::string, std::string>> result_;
  int count_ = 0;
};
using Reply = std::shared_ptr<ReplySlot>;

class FakeShell;

class FakeWindow final : public shell::Window {
 public:
  FakeWindow(FakeShell& shell, shell::WindowOptions options);

  // --- shell::Window ---
  const std::string& label() const override { return options_.label; }
  shell::Status show() override;
  shell::Status hide() override;
  shell::Status unminimize() override;
  shell::Status set_focus() override;
  shell::Status destroy() override;
  shell::Status set_title(std::string_view title) override;
  shell::Status set_theme(std::optional<shell::Theme> theme) override;
  std::expected<bool, std::string> has_focus() const override;
  std::string title() const override { return title_; }
  bool visible() const override { return visible_; }
  std::string current_url() const override { return current_url_; }
  shell::Status load_url(std::string_view url) override;
  shell::Status show_error_page(std::string_view html, std::string_view url) override;
  shell::Status eval(std::string_view script) override;
  shell::Status print(std::function<void(const std::string& error)> on_failed) override;
  void cookies_for(
      std::string_view url,
      std::function<void(std::expected<std::vector<shell::Cookie>, std::string>)> done) override;

  // --- what the program did ---
  // The options the window was built with, handlers included.
  const shell::WindowOptions& options() const { return options_; }
  // Every call on the window in order, by method name: "show", "hide", "unminimize",
  // "set_focus", "destroy", "set_title", "set_theme", "load_url", "show_error_page", "eval",
  // "print", "cookies_for". Failed calls are listed too.
  const std::vector<std::string>& calls() const { return calls_; }
  std::size_t count(std::string_view call) const;
  const std::vector<std::string>& titles_set() const { return titles_set_; }
  const std::vector<std::optional<shell::Theme>>& themes_set() const { return themes_set_; }
  // The theme in force: the one built with, or the last one set.
  std::optional<shell::Theme> theme() const { return theme_; }
  const std::vector<std::string>& evaluated() const { return evaluated_; }
  const std::vector<std::string>& loaded_urls() const { return loaded_urls_; }
  // Every error page shown: (its HTML, the URL it stands for).
  const std::vector<std::pair<std::string, std::string>>& error_pages() const { return error_pages_; }
  bool minimized() const { return minimized_; }
  bool destroyed() const { return destroyed_; }

  // --- what the test decides ---
  // Makes the named method ("show", "hide", "unminimize", "set_focus", "destroy",
  // "set_title", "set_theme", "load_url", "show_error_page", "eval", "print") fail with
  // `error` from now on; an empty optional makes it succeed again.
  void fail(const std::string& call, std::optional<std::string> error);
  void set_has_focus(std::expected<bool, std::string> answer) { has_focus_ = std::move(answer); }
  void set_minimized(bool minimized) { minimized_ = minimized; }
  void set_visible(bool visible) { visible_ = visible; }
  // What the web view shows, as if the page had navigated by itself.
  void set_current_url(std::string url) { current_url_ = std::move(url); }

  // --- the page and the web view, played by the test ---
  // The navigation policy's answer for `url` (true without a handler). Parse the URL
  // with url::parse (the fake itself does not link the URL parser).
  bool navigate(const url::Url& url);
  // The new-window handler's answer for a window-open request (nullptr without one).
  shell::Window* request_new_window(const url::Url& url, shell::PopupFeatures features = {});
  // The download handler's answer (false without one).
  bool download(shell::DownloadEvent& event);
  // The page changed its document title; runs the title handler, if any.
  void page_title_changed(const std::string& title);
  // The last accepted print fails after the fact, as a print job that failed; false when
  // no accepted print is left to fail.
  bool fail_print_job(const std::string& error);

 private:
  friend class FakeShell;
  shell::Status record(const char* call);
  FakeShell& shell_;
  shell::WindowOptions options_;
  std::string title_;
  std::string current_url_;
  std::optional<shell::Theme> theme_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  std::optional<std::expected<bool, std::string>> has_focus_;
  std::vector<std::string> calls_;
  std::vector<std::string> titles_set_;
  std::vector<std::optional<shell::Theme>> themes_set_;
  std::vector<std::string> evaluated_;
  std::vector<std::string> loaded_urls_;
  std::function<void(const std::string&)> print_failed_;
  std::vector<std::pair<std::string, std::string>> error_pages_;
  std::map<std::string, std::string, std::less<>> failures_;
};

struct PickFolderCall {
  std::string parent_label;  // empty when there was no parent
  std::string title;
  std::filesystem::path start;
};

struct Notification {
  std::string title;
  std::string body;
};

class FakeShell final : public shell::Shell {
 public:
  explicit FakeShell(shell::ShellConfig config = {});
  ~FakeShell() override;

  // --- shell::Shell ---
  runtime::UiBridge& ui() override { return ui_; }
  void manage(std::shared_ptr<App> app) override;
  std::shared_ptr<App> app() const override;
  shell::Window* window(std::string_view label) override;
  std::vector<shell::Window*> windows() override;
  std::expected<shell::Window*, std::string> build_window(shell::WindowOptions options) override;
  shell::Status set_menu(std::vector<shell::MenuEntry> menu_bar) override;
  void on_menu_event(std::function<void(const std::string& id)> handler) override;
  void listen(std::string event, std::function<void(const std::string& payload)>) override;
  std::optional<std::vector<std::string>> launch_urls() override;
  shell::Paths paths() override;
  shell::Status open_default(std::string_view uri) override;
  shell::Status reveal(const std::filesystem::path& file) override;
  void pick_folder(shell::Window* parent, std::string title, std::filesystem::path start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  shell::Status notify(std::string title, std::string body) override;
  shell::Status set_badge(std::optional<std::int64_t> count) override;
  std::string webview_version() override;
  void quit() override;

  // --- running posted work ---
  FakeUi& fake_ui() { return ui_; }
  std::size_t run_pending() { return ui_.run_pending(); }
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return ui_.run_until(done, limit);
  }

  // --- the configuration's hooks, called as the real shell would ---
  shell::ShellConfig& config() { return config_; }
  // Calls the setup hook (once, as the real shell does); no hook counts as success.
  shell::Status run_setup();
  // A page's IPC call: check_access first (its error answers the call), then invoke.
  // The answer may arrive later; see wait().
  Reply invoke(shell::IpcCall call);
  Reply invoke(std::string command, std::string args_json, std::string window_label = "main",
               std::string frame_url = "mvapp://localhost/index.html");
  // Runs posted jobs until the reply has arrived; false if it never did.
  bool wait(const Reply& reply, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return run_until([&] { return reply->answered(); }, limit);
  }
  // A request to a custom scheme registered in the configuration; runs posted jobs until
  // the responder answers. Nothing when the scheme is not registered or never answers.
  std::optional<shell::SchemeResponse> fetch_scheme(std::string_view scheme, std::string uri,
                                                    std::string path, std::string window_label = {});
  // The user asks to close the window (close button, Ctrl+W): the window-event handler
  // sees CloseRequested and the window is destroyed unless it prevented the close.
  // Answers whether the window closed.
  bool request_close(std::string_view label);
  // Any other window event, straight to the window-event handler.
  void fire_window_event(std::string_view label, shell::WindowEventKind kind);
  void fire_run_event(shell::RunEvent event);
  void second_instance(std::vector<std::string> args, std::string cwd = "/");
  // A menu item was chosen: the handler registered with on_menu_event.
  void choose_menu(const std::string& id);
  // A shell event by name (e.g. "deep-link://new-url"): every listener of that name.
  void emit(const std::string& event, const std::string& payload);

  // --- answers the test chooses ---
  void set_paths(shell::Paths paths) { paths_ = std::move(paths); }
  void set_launch_urls(std::optional<std::vector<std::string>> urls) { launch_urls_ = std::move(urls); }
  // The next build_window calls fail with `error` (until cleared with nothing).
  void fail_build(std::optional<std::string> error) { build_failure_ = std::move(error); }
  void fail_menu(std::optional<std::string> error) { menu_failure_ = std::move(error); }
  void fail_open_default(std::optional<std::string> error) { open_failure_ = std::move(error); }
  void fail_reveal(std::optional<std::string> error) { reveal_failure_ = std::move(error); }
  void fail_notify(std::optional<std::string> error);
  void fail_badge(std::optional<std::string> error) { badge_failure_ = std::move(error); }
  // The cookies a web view has for a URL (matched exactly), or the error it answers.
  void set_cookies(std::string url, std::expected<std::vector<shell::Cookie>, std::string> answer);
  // What the folder picker answers (nothing: the user dismissed it). Answered later,
  // through the UI queue.
  void set_pick_folder_answer(std::optional<std::filesystem::path> answer) {
    pick_answer_ = std::move(answer);
  }
  void set_webview_version(std::string version) { webview_version_ = std::move(version); }

  // --- what the program did ---
  // Every window ever built, in order, destroyed ones included (their pointers stay valid
  // for inspection for the life of the FakeShell).
  std::vector<FakeWindow*> built() const;
  // The open window with this label, as the fake type; nullptr when none.
  FakeWindow* fake_window(std::string_view label);
  // Every build_window attempt in order, failed ones included: its options' labels.
  const std::vector<std::string>& build_attempts() const { return build_attempts_; }
  const std::optional<std::vector<shell::MenuEntry>>& menu() const { return menu_; }
  int menu_sets() const { return menu_sets_; }
  bool has_menu_handler() const { return static_cast<bool>(menu_handler_); }
  // Names of the events listened to, once per listen() call.
  std::vector<std::string> listened() const;
  const std::vector<std::string>& opened_uris() const { return opened_; }
  const std::vector<std::filesystem::path>& revealed() const { return revealed_; }
  const std::vector<PickFolderCall>& pick_folder_calls() const { return pick_calls_; }
  std::vector<Notification> notifications() const;
  const std::vector<std::optional<std::int64_t>>& badges() const { return badges_; }
  int quit_calls() const { return quits_; }
  int manage_calls() const { return manage_calls_; }
  int setup_calls() const { return setup_calls_; }
  // Methods called off the UI thread that the contract reserves for it.
  std::vector<std::string> ui_violations() const;

 private:
  friend class FakeWindow;
  void check_ui(const char* method) const;
  void destroyed(FakeWindow& window);

  FakeUi ui_;
  shell::ShellConfig config_;
  std::shared_ptr<App> app_;
  std::vector<std::unique_ptr<FakeWindow>> all_windows_;
  std::vector<FakeWindow*> open_windows_;
  std::vector<std::string> build_attempts_;
  std::optional<std::string> build_failure_;
  std::optional<std::vector<shell::MenuEntry>> menu_;
  int menu_sets_ = 0;
  std::optional<std::string> menu_failure_;
  std::function<void(const std::string&)> menu_handler_;
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
  std::optional<std::vector<std::string>> launch_urls_;
  shell::Paths paths_;
  std::vector<std::string> opened_;
  std::optional<std::string> open_failure_;
  std::vector<std::filesystem::path> revealed_;
  std::optional<std::string> reveal_failure_;
  std::vector<PickFolderCall> pick_calls_;
  std::optional<std::filesystem::path> pick_answer_;
  std::vector<std::optional<std::int64_t>> badges_;
  std::optional<std::string> badge_failure_;
  std::map<std::string, std::expected<std::vector<shell::Cookie>, std::string>> cookies_;
  std::string webview_version_ = "2.50.1";
  int quits_ = 0;
  int manage_calls_ = 0;
  int setup_calls_ = 0;

  // notify() may come from any thread; so may violations.
  mutable std::mutex any_thread_mutex_;
  std::vector<Notification> notifications_;
  std::optional<std::string> notify_failure_;
  mutable std::vector<std::string> violations_;
};

}  // namespace mirvale::fake
