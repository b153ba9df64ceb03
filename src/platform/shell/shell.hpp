// The window shell as the program sees it: windows with their web views, the page-to-native
// IPC, custom schemes, the menu bar and the desktop facilities (single instance, deep links,
// opener, folder picker, notifications, window state, badge).
//
// platform/gtk implements it with GTK 3 and WebKitGTK; tests/fake_shell implements it in
// memory. The program's own code sees only this header.
//
// Threads: every method of Shell and Window must be called on the UI thread, except
// Shell::ui(), which hands out the bridge that other threads use to get there. Replies
// and responders (IpcReply, SchemeResponder) may be called from any thread, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/ui_bridge.hpp"

namespace mirvale {
struct App;
}

namespace mirvale::url {
class Url;
}

namespace mirvale::shell {

using Status = std::expected<void, std::string>;

enum class Theme { Light, Dark };

struct Size {
  double width = 0;
  double height = 0;
};
struct Point {
  double x = 0;
  double y = 0;
};

// What a page's window-open request carries besides its URL. `related` keeps the opener's
// web view alive until the new window is built with it (so the page keeps a handle to the
// window it opened); it is released with the features. The rest says who asks, as the
// shell and the engine know it (never the page): the address of the document the
// requesting window shows (its top document as last committed; empty before the first),
// whether the request comes from the user's own click or key, and how many windows opened
// from the requesting window are open now.
struct PopupFeatures {
  std::optional<Size> size;
  std::optional<Point> position;
  std::shared_ptr<void> related;
  std::string opener_url;
  bool user_gesture = false;
  std::size_t open_popups = 0;
};

enum class ScriptFrames { MainFrameOnly, AllFrames };
struct UserScript {
  std::string source;
  ScriptFrames frames = ScriptFrames::MainFrameOnly;
};

struct Cookie {
  std::string name;
  std::string value;
};

class Window;

// A download that the web view itself performs. At the request the handler may replace
// `destination` (the web view proposes one; only its file name is meaningful) and answers
// whether the download proceeds; it may also name the `record` it keeps for the download,
// which the shell carries with that download to its finish. At the finish it learns the
// written path, if any, and that record's name: two downloads of one URL are told apart.
struct DownloadRequested {
  std::string url;
  std::filesystem::path destination;
  std::string record;
};
struct DownloadFinished {
  std::string url;
  std::optional<std::filesystem::path> path;
  bool success = false;
  std::string record;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

using NavigationHandler = std::function<bool(const url::Url&)>;  // true: allow
// Answers the window built for the request (which becomes its target), or nullptr to deny.
using NewWindowHandler = std::function<Window*(const url::Url&, PopupFeatures)>;
using DownloadHandler = std::function<bool(Window&, DownloadEvent&)>;
using TitleHandler = std::function<void(Window&, const std::string& title)>;
// A deep link that the top document of a web view followed, with the address of the page
// that document showed.
using DeepLinkHandler = std::function<void(const url::Url& link, const std::string& page_url)>;
// A page of the window's main frame could not be loaded (the server went away, the network
// failed); a load the user or the page stopped, or that became a download, is not a
// failure. Answers true when the program shows something of its own instead, false to
// leave the engine's error page.
using LoadFailedHandler = std::function<bool(Window&, const url::Url& url)>;

// Where the shell serves the application pages (WindowOptions::app_path).
inline constexpr std::string_view kAppPageBase = "mvapp://localhost/";

// Everything a window and its web view are built with.
struct WindowOptions {
  std::string label;  // unique among open windows
  // An absolute URL, or an application path ("index.html") that the shell serves from the
  // embedded assets under its own scheme.
  std::string url;
  bool app_path = false;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Point> position;
  bool center = false;
  std::string user_agent;
  std::optional<Theme> theme;  // none: follow the system
  std::vector<UserScript> scripts;
  std::optional<PopupFeatures> popup;  // for a page's window-open request
  NavigationHandler on_navigation;     // empty: allow everything
  NewWindowHandler on_new_window;      // empty: deny every request
  DownloadHandler on_download;         // empty: the web view downloads nothing
  TitleHandler on_title_changed;       // empty: the title stays
  // A navigation to a URL of a deep-link scheme (ShellConfig::deep_link_schemes) never
  // loads and never reaches on_navigation. When the web view's top document navigates to
  // one, the shell calls this; the same navigation in a frame inside the page is dropped
  // without a call. Empty: every such navigation is dropped.
  DeepLinkHandler on_deep_link;
  LoadFailedHandler on_load_failed;    // empty: the engine's error pages
};

// A native window with its one web view. Valid on the UI thread until it is destroyed;
// look it up again by label after anything that may have destroyed it.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status destroy() = 0;
  virtual Status set_title(std::string_view title) = 0;
  virtual Status set_theme(std::optional<Theme> theme) = 0;
  virtual std::expected<bool, std::string> has_focus() const = 0;
  virtual std::string title() const = 0;
  virtual bool visible() const = 0;

  // The web view.
  virtual std::string current_url() const = 0;
  virtual Status load_url(std::string_view url) = 0;
  // Shows `html` in place of the page at `url` that failed to load: reloading the page
  // loads `url` again.
  virtual Status show_error_page(std::string_view html, std::string_view url) = 0;
  virtual Status eval(std::string_view script) = 0;  // result and page errors are not reported
  // The system print dialog for the web view's page. One dialog at a time in the whole
  // program: while one is open (or about to open) the request fails; the dialog closes
  // with its window. A print that fails after it was accepted (the dialog could not be
  // shown, the job failed) calls `on_failed` with the reason, on the UI thread.
  virtual Status print(std::function<void(const std::string& error)> on_failed) = 0;
  // The cookies the web view would send to `url`; the answer comes later on the UI thread.
  virtual void cookies_for(
      std::string_view url,
      std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) = 0;
};

// Menu bar model.
enum class Predefined {
  About, Hide, ShowAll, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  Fullscreen, CloseWindow, Minimize, Maximize,
};
struct AboutInfo {
  std::string name, version, copyright, website, website_label;
};
struct MenuEntry {
  enum class Kind { Custom, Predefined, Separator, Submenu };
  Kind kind = Kind::Separator;
  std::string id;     // Custom: the id delivered to the menu handler
  std::string label;  // Custom, Predefined, Submenu
  // The access key (Alt+letter in a menu bar, the letter in an open menu): an ASCII letter
  // of the label, whose first occurrence the shell underlines; 0: none. The label's text
  // stays as it is.
  char access_key = 0;
  shell::Predefined action = shell::Predefined::About;
  std::optional<AboutInfo> about;  // Predefined::About
  std::vector<MenuEntry> children;  // Submenu
};

// Custom schemes: the responder may be called later, from any thread.
struct SchemeRequest {
  std::string uri;
  std::string path;
  // The label of the window whose web view asked; empty when the shell knows none.
  std::string window_label;
};
// Body bytes that are shared rather than copied: `owner` keeps them alive until the web
// view has read them (none for bytes of static storage).
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Served after `body`, in order: a large body goes out without a copy.
  std::vector<SharedBytes> shared_body;

  // The whole body in one text (for callers that read a response, not for serving one).
  std::string whole_body() const {
    std::string all = body;
    for (const SharedBytes& piece : shared_body) all.append(piece.bytes);
    return all;
  }
};
using SchemeResponder = std::function<void(SchemeResponse)>;

// A page's command call as the IPC layer received it, before anything of it is copied. The
// window label and what is said of the calling document come from the shell and the engine,
// never from the page; the command name and the arguments are the page's, of any size.
struct IpcCallView {
  std::string_view command;
  std::string_view args_json;
  std::string_view window_label;
  std::string_view frame_url;
  // The serialisation of the calling document's security origin ("null" when opaque).
  std::string_view frame_origin;
  // Whether the calling document is the top document of its web view.
  bool top_level = false;
};

// A page's command call that the grants let through, owned.
struct IpcCall {
  std::string command;
  std::string args_json;
  std::string window_label;
  std::string frame_url;
  std::string frame_origin;
  bool top_level = false;
  // A long argument text (a print document) may stay where the engine delivered it:
  // `args_json` is then empty, and `args_view` shows the text while `args_owner` holds it.
  std::shared_ptr<const void> args_owner;
  std::string_view args_view;

  std::string_view args() const { return args_owner ? args_view : std::string_view(args_json); }
  IpcCallView view() const { return {command, args(), window_label, frame_url, frame_origin, top_level}; }
  static IpcCall copy_of(const IpcCallView& v) {
    return {std::string(v.command),   std::string(v.args_json),    std::string(v.window_label),
            std::string(v.frame_url), std::string(v.frame_origin), v.top_level};
  }
};
// The JSON text of the answer, or the error text; may be called from any thread, once.
using IpcReply = std::function<void(std::expected<std::string, std::string>)>;

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };
struct WindowEvent {
  WindowEventKind kind;
  bool prevent_close = false;  // set by a CloseRequested handler to keep the window open
};

enum class RunEvent { Ready, Reopen, ExitRequested, Exit };

struct Paths {
  std::filesystem::path config_dir;                   // per-application configuration folder
  std::optional<std::filesystem::path> download_dir;  // the user's download folder
  std::optional<std::filesystem::path> home_dir;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual runtime::UiBridge& ui() = 0;  // any thread

  // Managed state.
  virtual void manage(std::shared_ptr<App> app) = 0;
  virtual std::shared_ptr<App> app() const = 0;  // null before manage()

  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual std::expected<Window*, std::string> build_window(WindowOptions options) = 0;

  virtual Status set_menu(std::vector<MenuEntry> menu_bar) = 0;
  virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;

  // Shell events by name, with a text payload ("deep-link://new-url" carries a JSON array).
  virtual void listen(std::string event, std::function<void(const std::string& payload)>) = 0;
  // The URLs that launched this process (deep link at launch); none when there were none.
  virtual std::optional<std::vector<std::string>> launch_urls() = 0;

  virtual Paths paths() = 0;
  virtual Status open_default(std::string_view uri) = 0;  // opener
  virtual Status reveal(const std::filesystem::path& file) = 0;
  // Folder picker parented to `parent`; answers the chosen folder, or nothing when dismissed.
  virtual void pick_folder(Window* parent, std::string title, std::filesystem::path start,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // May be called from any thread: the notification is sent on the session bus.
  virtual Status notify(std::string title, std::string body) = 0;
  virtual Status set_badge(std::optional<std::int64_t> count) = 0;  // none: remove the badge
  virtual std::string webview_version() = 0;  // "2.50.1"
  virtual void quit() = 0;
};

// How the program configures the shell before it is built. The shell initialises the
// facilities in this order: single instance, deep link, opener, dialog, notification,
// window state; then the schemes, the invoke handler, the setup hook and the window-event
// handler.
// A picture in straight (not premultiplied) RGBA bytes, top row first, rows packed.
struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// An opaque colour.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct ShellConfig {
  std::string app_id;                      // D-Bus name, desktop entry, folder names
  std::string app_name;                    // the name people read ("Mirvale"); empty: the id
  // What every web view shows before its page paints, in the light and the dark style; none:
  // the engine's white.
  std::optional<Rgb> page_background_light;
  std::optional<Rgb> page_background_dark;
  // The icon of every window and of the About dialog; none: the desktop's generic icon.
  std::optional<RawImage> default_window_icon;
  std::vector<std::string> deep_link_schemes;
  std::function<void(Shell&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  std::function<bool(std::string_view label)> window_state_filter;
  std::string window_state_file = ".window-state.json";
  std::vector<std::pair<std::string, std::function<void(Shell&, SchemeRequest, SchemeResponder)>>>
      schemes;
  // The embedded files served under the shell's own scheme for application pages.
  std::function<std::optional<SchemeResponse>(std::string_view path)> app_assets;
  // Checked before `invoke` for every call, before the shell copies anything of it; an
  // error text refuses the call, and its text is the page's answer.
  std::function<Status(const IpcCallView&)> check_access;
  std::function<void(Shell&, IpcCall, IpcReply)> invoke;
  // Called once GTK has opened the display, before the application registers: work started
  // here runs beside registration instead of slowing the display's opening down.
  std::function<void()> on_display_open;
  std::function<Status(Shell&)> setup;
  std::function<void(Shell&, Window&, WindowEvent&)> on_window_event;
  std::function<void(Shell&, RunEvent)> on_run_event;
};

}  // namespace mirvale::shell
