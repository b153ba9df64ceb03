// Inside the GTK shell: the shell object, its windows and the pieces they share. Only the
// shell's own sources include this header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/notification_watch.hpp"
#include "platform/gtk/window_geometry.hpp"
#include "platform/gtk/window_state.hpp"
#include "platform/shell/shell.hpp"

namespace mirvale::shell::gtk {

// The UI bridge over GLib's default main context. It lives as long as the process: replies
// and responders may still post through it from worker threads after the shell is gone.
class MainContextBridge final : public runtime::UiBridge {
 public:
  MainContextBridge() : ui_thread_(std::this_thread::get_id()) {}
  void post(std::function<void()> job) override;
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

 private:
  std::thread::id ui_thread_;
};
MainContextBridge& process_bridge();

class GtkShell;

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkShell& shell, WindowOptions options);
  ~WebWindow() override;

  // Creates the widgets; the window is shown at the end. Errors leave nothing on screen.
  Status build(const std::optional<SavedWindowState>& saved);

  const std::string& label() const override { return options_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status destroy() override;
  Status set_title(std::string_view title) override;
  Status set_theme(std::optional<Theme> theme) override;
  std::expected<bool, std::string> has_focus() const override;
  std::string title() const override;
  bool visible() const override;
  std::string current_url() const override;
  Status load_url(std::string_view url) override;
  Status show_error_page(std::string_view html, std::string_view url) override;
  Status eval(std::string_view script) override;
  Status print(std::function<void(const std::string& error)> on_failed) override;
  void cookies_for(std::string_view url,
                   std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  const WindowOptions& options() const { return options_; }
  // The window whose page opened this one, while it exists.
  std::shared_ptr<WebWindow> opener() const { return opener_.lock(); }

  // Disconnects the shell from the widgets and destroys them without any window event.
  void dismantle();

  SavedWindowState current_state() const;
  // The current state when it fits the monitors as they are now, else nothing: a window
  // left off every screen is not restored there at the next start.
  std::optional<SavedWindowState> state_to_save() const;
  void toggle_fullscreen();
  void toggle_maximize();

 private:
  Status check_alive() const;
  void connect_signals();
  void apply_saved(const SavedWindowState& saved);
  void restore_min_size_later();
  void fit_frame_later();
  void fit_frame();
  void resize_inner(int width, int height);
  void close_print_dialog();
  bool stop_deep_link(WebKitResponsePolicyDecision* decision);
  bool settle_deep_link(const gchar* uri);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static void on_script_close(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_title_notify(GObject*, GParamSpec*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static gboolean on_print_request(WebKitWebView*, WebKitPrintOperation*, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);

  GtkShell& shell_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;     // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;   // owned by window_
  WebKitWebView* related_to_ = nullptr;  // the opener this view was made for, if any
  std::weak_ptr<WebWindow> opener_;      // the window of that opener
  // The address of the document the web view shows, as last committed: a page that has
  // started to leave for another address still runs until the new one commits.
  std::string page_uri_;
  // A deep link the top document navigated to, stopped at its response; the handler hears
  // of it once the view is back on the page that followed it.
  std::string stopped_deep_link_;
  bool initial_size_pending_ = false;
  bool print_dialog_open_ = false;  // this window's print dialog is up
  // The frame is fitted once known: tried after the first map and on the configure events
  // that follow, until a frame shows or the tries run out.
  static constexpr int kFrameFitTries = 4;
  bool mapped_once_ = false;
  int frame_fits_left_ = 0;
  // The work area of the monitor the window opened on, and the web view's minimum size cut
  // to fit it (-1: none).
  std::optional<Rect> work_area_;
  int min_width_ = -1;
  int min_height_ = -1;
  bool fullscreen_ = false;
  bool maximized_ = false;
  int normal_width_ = 0;
  int normal_height_ = 0;
  std::optional<int> normal_x_;
  std::optional<int> normal_y_;
};

// Takes over a download that a web view of the shell started.
void start_download(GtkShell& shell, WebKitDownload* download);

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;

  // Registers on the session bus and runs the loop; the exit status, or the build error.
  std::expected<int, std::string> run(std::vector<std::string> argv);

  runtime::UiBridge& ui() override { return process_bridge(); }
  void manage(std::shared_ptr<App> app) override { app_state_ = std::move(app); }
  std::shared_ptr<App> app() const override { return app_state_; }
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  std::expected<Window*, std::string> build_window(WindowOptions options) override;
  Status set_menu(std::vector<MenuEntry> menu_bar) override;
  void on_menu_event(std::function<void(const std::string& id)> handler) override {
    menu_handler_ = std::move(handler);
  }
  void listen(std::string event, std::function<void(const std::string& payload)> handler) override;
  std::optional<std::vector<std::string>> launch_urls() override { return launch_urls_; }
  Paths paths() override;
  Status open_default(std::string_view uri) override;
  Status reveal(const std::filesystem::path& file) override;
  void pick_folder(Window* parent, std::string title, std::filesystem::path start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  Status notify(std::string title, std::string body) override;
  Status set_badge(std::optional<std::int64_t> count) override;
  std::string webview_version() override;
  void quit() override;

  // For the windows.
  const ShellConfig& config() const { return config_; }
  GtkApplication* application() const { return app_; }
  WebKitWebContext* web_context() const { return context_.get(); }
  void window_event(WebWindow& window, WindowEvent& event);
  void forget_window(WebWindow& window);
  std::shared_ptr<WebWindow> find(std::string_view label) const;
  std::shared_ptr<WebWindow> find(WebKitWebView* view) const;
  WebWindow* focused_window() const;
  // How many windows opened from `opener`'s page are open.
  std::size_t open_popups_of(const WebWindow& opener) const;
  void apply_theme(std::optional<Theme> theme);
  bool is_deep_link_scheme(std::string_view scheme) const;
  // One print dialog at a time in the whole program, from the request until it closes.
  bool printing = false;
  void paint_background(WebKitWebView* view) const;
  void handle_ipc(WebWindow& window, WebKitUserMessage* message);

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);
  static void on_shutdown(GApplication*, gpointer self);
  static gboolean run_setup(gpointer self);
  bool another_instance_running();
  void display_opened();

  Status init_web_context();
  void keep_cookies_on_disk();
  void set_preferred_languages();
  void show_theme();
  bool dark_style() const;
  void follow_appearance();
  void read_appearance(const char* method);
  void appearance_changed(std::optional<bool> dark);
  void stop_following_appearance();
  void register_schemes();
  void add_menu_actions();
  void menu_action(std::string_view name, const std::string& parameter);
  void save_window_state();
  void install_default_icon();
  void name_accessible_application();
  std::vector<std::string> deep_links_in(const std::vector<std::string>& args) const;
  void emit(const std::string& event, const std::string& payload);

  ShellConfig config_;
  GtkApplication* app_ = nullptr;
  GPtr<WebKitWebContext> context_;
  std::filesystem::path cookie_dir_;  // cookies go here from the first window on
  std::shared_ptr<App> app_state_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::function<void(const std::string&)> menu_handler_;
  std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> listeners_;
  std::optional<std::vector<std::string>> launch_urls_;
  WindowStateFile state_file_;
  bool setup_ran_ = false;  // from here on, deep links go to the listeners at once
  bool state_saved_ = false;
  std::optional<std::string> startup_error_;
  gboolean system_prefers_dark_ = FALSE;
  std::optional<Theme> forced_theme_;  // none: follow the desktop
  std::optional<bool> portal_dark_;    // the desktop's appearance; none: no portal or no preference
  GPtr<GCancellable> appearance_cancel_;
  guint appearance_signal_ = 0;
  GPtr<GDBusConnection> session_bus_;
  NotificationWatch notification_watch_;
  std::optional<AboutInfo> about_;
  GPtr<GdkPixbuf> icon_;  // the windows' default icon, also the About dialog's
};

// The folder that holds the web-process extension, found from the executable's location.
std::optional<std::filesystem::path> find_web_extension_dir();


}  // namespace mirvale::shell::gtk
