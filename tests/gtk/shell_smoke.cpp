// Runs the GTK shell for real (under Xvfb and a private session bus, see run_smoke.sh) and
// walks it through one scenario: an application page calls the IPC with a table of cases,
// an iframe served by a custom scheme calls it too, a script evaluated by the program calls
// it, a second process hands its command line over, a second window is built and
// destroyed, and Quit ends the loop. The checks run after the loop has ended.
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/url/url.hpp"

namespace {

using mirvale::shell::IpcCall;
using mirvale::shell::IpcCallView;
using mirvale::shell::IpcReply;
using mirvale::shell::SchemeResponse;
using mirvale::shell::Shell;
using nlohmann::json;

// One id serves several places: the bus name the second process finds, the object path built in
// activate_over_bus, the folders of the state file and the cookies, and the launcher entry named
// in the badge checks.
constexpr const char* app_id = "vn.mirvale.ShellSmoke";

// The application page: every IPC case in turn, then one report with what it saw.
constexpr const char* index_html = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Trang chính</title></head>
<body>
<iframe src="mvprint://localhost/frame.html"></iframe>
<script>
(async function () {
  var cases = [
    ['echo', {a: 1, b: 'xin chào'}],
    ['refused', {}],
    ['fails', {}],
    ['threaded', {}],
    ['dropped', {}],
    ['echo', undefined],
  ];
  var results = [];
  for (var i = 0; i < cases.length; i++) {
    try {
      var value = await window.__MVN_IPC__.invoke(cases[i][0], cases[i][1]);
      results.push({ok: true, value: value});
    } catch (e) {
      results.push({ok: false, type: typeof e, error: e});
    }
  }
  // A same-origin child's IPC function, kept after the child moved on, must not speak for
  // the document the child shows now, even one that had called (and so read its document)
  // before.
  var child = document.createElement('iframe');
  await new Promise(function (done) { child.onload = done; child.src = 'child.html'; document.body.appendChild(child); });
  var kept = child.contentWindow.__MVN_IPC__.invoke;
  await kept('echo', {});
  await new Promise(function (done) { child.onload = done; child.src = 'mvprint://localhost/frame.html'; });
  try {
    results.push({ok: true, value: await kept('echo', {stale: true})});
  } catch (e) {
    results.push({ok: false, type: typeof e, error: e});
  }
  var replaced = true;
  try { window.__MVN_IPC__ = null; } catch (e) {}
  replaced = window.__MVN_IPC__ === null;
  await window.__MVN_IPC__.invoke('report', {
    results: results,
    frozen: Object.isFrozen(window.__MVN_IPC__),
    replaced: replaced,
    native_left: typeof window.__mvn_ipc_native__,
    print_returns: (function () { window.print(); return true; })(),
    inner: [window.innerWidth, window.innerHeight],
  });
})();
</script></body></html>)html";

// Used twice by the index page: as its framed page at load, and as the page the child frame moves
// on to. If it were served and allowed to call, a "frame" command would be recorded, and the
// checks expect none.
constexpr const char* frame_html = R"html(<!doctype html><meta charset="utf-8">
<script>window.__MVN_IPC__.invoke('frame', {}).catch(function () {});</script>)html";

// Has no script of its own. The index page takes the invoke function out of this same-origin
// document and calls it once here and once after the frame has moved on.
constexpr const char* child_html = R"html(<!doctype html><meta charset="utf-8"><p>child</p>)html";

// Reports what the window options should have done before the page's own script ran: the injected
// number, the size, the colour scheme and the user agent. An injected script that never ran is
// reported as null, so it can't be mistaken for 42.
constexpr const char* second_html = R"html(<!doctype html><meta charset="utf-8">
<title>Second</title>
<script>
window.__MVN_IPC__.invoke('second-report', {
  injected: typeof window.__smoke_injected === 'number' ? window.__smoke_injected : null,
  inner: [window.innerWidth, window.innerHeight],
  dark: window.matchMedia('(prefers-color-scheme: dark)').matches,
  agent: navigator.userAgent,
});
</script>)html";

// The server hands this buffer out as static memory, without a copy, so it must stay unchanged for
// as long as the server can answer. Its length, 100000, is what the finished file is measured
// against.
const std::string download_body(100000, 'x');
// Empty until start_file_server has run, because the port is known only then.
std::string download_url;
// Also part of the access rule: check_access compares a caller's URL with this origin plus
// "/second", so it must be filled in before a window loads that page.
std::string server_origin;

// A loopback HTTP server with one file, sent as a browser would download it.
void start_file_server() {
  // Kept for the life of the process: it is static and no reference is given back, so the handlers
  // can still answer while the loop runs.
  static SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server, "/file",
      [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
        soup_server_message_set_status(message, 200, nullptr);
        // The name travels percent-encoded as UTF-8: %E1%BB%87 is "ệ", so the shell should suggest
        // "tệp.bin", the ending the download check looks for.
        soup_message_headers_append(soup_server_message_get_response_headers(message),
                                    "Content-Disposition", "attachment; filename*=UTF-8''t%E1%BB%87p.bin");
        // A web view does not display application/octet-stream, which is what turns the page's
        // navigation to this URL into a download.
        soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_STATIC,
                                         download_body.data(), download_body.size());
      },
      nullptr, nullptr);
  // A web page of the loopback server that sets a cookie.
  soup_server_add_handler(
      server, "/second",
      [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
        soup_server_message_set_status(message, 200, nullptr);
        // Max-Age makes this a persistent cookie and not a session one. Path=/ lets it match the
        // origin's root URL, which on_second_report asks about.
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Set-Cookie",
                                    "smoke=ngon; Path=/; Max-Age=3600");
        soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC, second_html,
                                         std::strlen(second_html));
      },
      nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "file server: %s\n", error->message);
    g_error_free(error);
    return;
  }
  GSList* uris = soup_server_get_uris(server);
  if (uris) server_origin = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
  download_url = server_origin + "/file";
  // The list and its URIs belong to the caller, so both are released here.
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

// What a desktop would answer on the session bus: a notification server and a file manager,
// on a connection of their own, and a listener for the launcher's badge signal.
struct FakeDesktop {
  // The three lists are filled from D-Bus callbacks on the main loop and read again by checks()
  // after the loop, so the order of arrival is kept and compared.
  std::vector<std::string> notifications;  // "app|summary|body"
  std::vector<std::string> shown_items;
  std::vector<std::string> badges;  // "app count visible"
  // Called after each recorded message, if set. It is how on_download_finished learns that
  // messages sent over the bus have come back.
  std::function<void()> changed;

  // Registers both objects before asking for their names, so that a caller who finds a name also
  // finds the object behind it. The calls are synchronous: when start() returns normally, the name
  // requests have been answered. Without a bus it prints the reason and leaves the lists empty.
  void start() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // g_bus_get_sync would return the connection shared by the whole process. A connection opened
    // by address is a separate bus client, so the shell's messages really cross the bus. The
    // message-bus flag makes GDBus do the greeting that gives the client its unique name.
    GDBusConnection* connection = address ? g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error) : nullptr;
    g_free(address);
    if (!connection) {
      std::fprintf(stderr, "fake desktop: %s\n", error ? error->message : "no bus");
      if (error) g_error_free(error);
      return;
    }
    // GDBus checks incoming calls against these signatures before the handler sees them, so the
    // handler can unpack without checking types. The order matters too: interface 0 is registered
    // as the notification object and interface 1 as the file manager.
    static const char* xml =
        "<node>"
        "<interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface>"
        "<interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface>"
        "</node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // One handler serves both objects and tells them apart by the method name. The XML declares
    // just two methods, so whatever is not Notify is ShowItems.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto* desktop = static_cast<FakeDesktop*>(self);
          if (g_strcmp0(method, "Notify") == 0) {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            // "&s" lends pointers into the parameters, so the texts are copied into a std::string
            // below and not freed. The places given nullptr (actions, hints, timeout) are skipped.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                          nullptr, nullptr, nullptr);
            desktop->notifications.push_back(std::string(app) + "|" + summary + "|" + body);
            // Notify must answer with the notification's id as an unsigned integer. A fixed 1 is
            // enough here, since nothing refers to the notification later.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          } else {
            GVariant* uris = g_variant_get_child_value(parameters, 0);
            gsize n = 0;
            // The returned array is the caller's but its strings still belong to `uris`. They are
            // copied first, then only the array is freed, and the variant is released last.
            const gchar** list = g_variant_get_strv(uris, &n);
            for (gsize i = 0; i < n; ++i) desktop->shown_items.push_back(list[i]);
            g_free(list);
            g_variant_unref(uris);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
          // Runs after the reply has been handed to GDBus, so the caller gets its answer even if
          // the callback starts the next step of the scenario.
          if (desktop->changed) desktop->changed();
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", info->interfaces[1],
                                      &vtable, this, nullptr, nullptr);
    // The registrations hold their own references to the interface descriptions, so this one can
    // go.
    g_dbus_node_info_unref(info);
    for (const char* name : {"org.freedesktop.Notifications", "org.freedesktop.FileManager1"}) {
      GVariant* answer = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (answer) g_variant_unref(answer);
    }
    // Sender and path are left open because the signal is a broadcast from whatever connection and
    // path the shell uses. The match is on interface and signal name alone.
    g_dbus_connection_signal_subscribe(
        connection, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer self) {
          auto* desktop = static_cast<FakeDesktop*>(self);
          const gchar* app = nullptr;
          GVariant* properties = nullptr;
          // "&s" borrows the application's URI from the parameters, while "@a{sv}" gives a new
          // reference, which is released once both properties have been read.
          g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
          // g_variant_lookup leaves these untouched when a key is absent or of another type, so a
          // signal without a count is recorded as "-1" and one without visibility as "hidden".
          gint64 count = -1;
          gboolean visible = FALSE;
          g_variant_lookup(properties, "count", "x", &count);
          g_variant_lookup(properties, "count-visible", "b", &visible);
          g_variant_unref(properties);
          desktop->badges.push_back(std::string(app) + " " + std::to_string(count) + " " +
                                    (visible ? "shown" : "hidden"));
          if (desktop->changed) desktop->changed();
        },
        this, nullptr);
  }
};

// Global because the bus callbacks hold its address and checks() reads it after the loop. It must
// not move once start() has run.
FakeDesktop desktop;

// One line of the final report. `detail` is printed for passing checks too, whenever it is not
// empty.
struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

// The recorded state and the steps of the run. Each step starts something asynchronous, and its
// answer (an IPC command, a child's exit, a bus message, a window event) starts the next one:
// report, second process, second window, cookies, popup, download, desktop messages, keys, close,
// re-open, dialogs, Ctrl+Q. A step whose answer never comes therefore stalls the run. Judging is
// left to checks().
struct Scenario {
  Shell* shell = nullptr;
  std::string self_path;
  // Filled by config.invoke with a copy of each call that reaches it. A command stopped by
  // check_access leaves no entry, which is how a refusal is proved.
  std::vector<IpcCall> calls;
  json report;
  bool evaluated_seen = false;
  std::vector<std::string> navigations;
  std::vector<std::string> second_args;
  std::vector<std::string> deep_links;
  // Stays -1 until the child has been reaped. Then it is 0 for a clean exit, or the raw wait
  // status otherwise.
  int child_status = -1;
  json second_report;
  bool second_destroyed = false;
  bool second_gone_after_destroy = false;
  std::optional<std::vector<std::string>> launch_urls;
  bool ready_seen = false;
  // Set by finish(), the early way out. The Ctrl+Q check requires it to be still false, so a run
  // cut short cannot pass as one ended by the shortcut.
  bool quit_called = false;
  mirvale::shell::Status notify_status, badge_status, reveal_status, menu_status;
  std::vector<std::string> menu_ids;
  std::vector<std::string> page_keys;
  std::vector<std::string> cookies;
  std::optional<std::filesystem::path> picked;
  std::string picker_title;
  mirvale::shell::Status print_status;
  bool print_dialog_seen = false;
  bool reopened = false;
  bool main_hidden_on_close = false;
  std::string menu_top_label, quit_accels, copy_accels;
  std::vector<std::string> popup_requests;
  json popup_report;
  bool popup_existed = false;
  // Doubles as a latch: (0, 0) means the layout has not been reached yet, and on_popup_report's
  // handler does nothing once it is set.
  std::pair<int, int> popup_inner;
  std::vector<std::string> download_log;
  // Written when the download is requested, then used three times: by reveal, by the check of the
  // finished path and by the check of the file's size.
  std::filesystem::path download_target;
  std::optional<mirvale::shell::DownloadFinished> download_finished;

  // The evaluated script makes an IPC call of its own, so the arrival of "evaluated" proves that
  // eval ran in the page and also carries the scenario on.
  void on_report() {
    if (report.is_null()) return;
    auto* main = shell->window("main");
    if (main) (void)main->eval("window.__MVN_IPC__.invoke('evaluated', {title: document.title});");
  }

  void on_evaluated() {
    // A second process of the same program hands its command line over and ends.
    gchar* argv[] = {const_cast<gchar*>(self_path.c_str()),
                     const_cast<gchar*>("ferrolin://auth?code=abc"),
                     const_cast<gchar*>("--not-a-link"), nullptr};
    // The child is the same program with two arguments, so main() runs it as the second process.
    // With the program path that makes three arguments, the count the hand-over check expects.
    GPid pid = 0;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the exit status to the child watch below; without it GLib would
    // reap the child itself and the watch could not report it. A failed spawn ends the run, since
    // no exit would ever continue it.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                       &error)) {
      std::fprintf(stderr, "spawn failed: %s\n", error->message);
      g_error_free(error);
      finish();
      return;
    }
    g_child_watch_add(
        pid,
        [](GPid pid, gint status, gpointer self) {
          g_spawn_close_pid(pid);
          auto* scenario = static_cast<Scenario*>(self);
          // The check is true only for exit code 0. The scenario goes on in either case, and a bad
          // status shows up later as a failed check.
          scenario->child_status = g_spawn_check_wait_status(status, nullptr) ? 0 : status;
          scenario->open_second();
        },
        this);
  }

  // The options carry values that the page can read back (size, theme, user agent, script), so
  // second_html's report tells whether each one was applied. The page comes from the loopback
  // server, not the application's scheme, because it has to set a cookie.
  void open_second() {
    mirvale::shell::WindowOptions options;
    options.label = "second";
    options.url = server_origin + "/second";
    options.title = "Second";
    options.inner_size = {640, 480};
    options.theme = mirvale::shell::Theme::Dark;
    options.user_agent = "Mozilla/5.0 (X11) MirvaleSmoke/1.0 (smoke)";
    options.scripts.push_back({"window.__smoke_injected = 42;", mirvale::shell::ScriptFrames::MainFrameOnly});
    // A window that cannot be built would never send "second-report", so the failure has to end
    // the run here.
    auto built = shell->build_window(std::move(options));
    if (!built) {
      std::fprintf(stderr, "second window: %s\n", built.error().c_str());
      finish();
    }
  }

  void on_second_report() {
    auto* second = shell->window("second");
    if (!second) return finish();
    // The answer comes through a callback, and the window must still exist while it is awaited, so
    // the destroy waits in after_cookies. On an error nothing is recorded and the run goes on; the
    // cookie check then fails on an empty list.
    second->cookies_for(server_origin + "/", [this](std::expected<std::vector<mirvale::shell::Cookie>, std::string> got) {
      if (got)
        for (const auto& cookie : *got) cookies.push_back(cookie.name + "=" + cookie.value);
      after_cookies();
    });
  }

  // The label is looked up straight after destroy(), with no turn of the loop between, so the
  // window has to be gone from the shell at once. The script then opens a popup, sets its title
  // through the returned handle and reads it back: "opened" proves the handle reaches the popup's
  // document, while a null handle is reported as handle false.
  void after_cookies() {
    if (auto* second = shell->window("second")) (void)second->destroy();
    second_gone_after_destroy = shell->window("second") == nullptr;
    // A page's window-open request: the opener must get a handle on the window built for it.
    if (auto* main = shell->window("main"))
      (void)main->eval(
          "(function(){var w=window.open('about:blank','_blank','width=500,height=400');"
          "var same=null;if(w){try{w.document.title='opened';same=w.document.title}catch(e){same=String(e)}}"
          "window.__MVN_IPC__.invoke('popup-report',{handle:w!==null,same:same});})();");
  }

  void on_popup_report() {
    // "pop1" is the label on_new_window gives to the first request, taken from the number of
    // requests so far.
    popup_existed = shell->window("pop1") != nullptr;
    // Goes on once the popup's web view has been laid out at the size the page asked for;
    // a popup that never gets there stalls the run here.
    GtkWidget* view = nullptr;
    // The shell offers no access to the widget here, so the popup is found among GTK's windows by
    // the title that on_new_window gave it. The web view is taken to be the window's single child.
    for (GList* w = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default())); w; w = w->next)
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "Popup") == 0)
        view = gtk_bin_get_child(GTK_BIN(w->data));
    // Without a view there is no layout to wait for. The run goes on and popup_inner stays (0, 0),
    // which fails its check.
    if (!view) return start_download();
    std::fprintf(stderr, "[smoke] waiting for the popup's layout\n");
    // The unary plus turns the lambda into a plain function pointer, which both G_CALLBACK and the
    // direct call below can use. It cannot capture, so the scenario travels as the user pointer.
    auto laid_out = +[](GtkWidget* view, GdkRectangle*, gpointer self) {
      auto* scenario = static_cast<Scenario*>(self);
      // Allocations keep coming after the wanted size was reached. This makes the first match the
      // last one that counts, so the download starts once.
      if (scenario->popup_inner.first != 0) return;
      // 500 by 400 are the features passed to window.open. An earlier allocation at another size
      // is ignored.
      if (gtk_widget_get_allocated_width(view) != 500 || gtk_widget_get_allocated_height(view) != 400) return;
      scenario->popup_inner = {500, 400};
      // Posted so that GTK finishes this allocation before the next step changes anything.
      scenario->shell->ui().post([scenario] { scenario->start_download(); });
    };
    g_signal_connect(view, "size-allocate", G_CALLBACK(laid_out), this);
    // If the view already has its size, no further signal need come, so the handler is also called
    // once by hand. It is connected first, so no allocation between the two is missed.
    laid_out(view, nullptr, this);
  }

  void start_download() {
    // A main-frame response the web view cannot show becomes a download.
    if (auto* main = shell->window("main"))
      (void)main->eval("location.href='" + download_url + "';");
  }

  void on_download_finished() {
    if (auto* popup = shell->window("pop1")) (void)popup->destroy();
    // The desktop facilities, answered by the fake desktop on the session bus.
    desktop.changed = [this] {
      // One notification, one shown item and two badge signals are what the calls below should
      // cause. They may arrive in any order, so each arrival tests the whole condition.
      if (desktop.notifications.size() >= 1 && desktop.shown_items.size() >= 1 && desktop.badges.size() >= 2) {
        desktop.changed = nullptr;
        check_menu();
        start_keys();
      }
    };
    // Run on a worker and joined at once. The join blocks the main loop, so notify must finish
    // without that loop's help, and it makes notify_status readable here without a lock.
    std::thread([this] { notify_status = shell->notify("Tải xong", "tệp.bin đã tải về"); }).join();
    badge_status = shell->set_badge(7);
    // The badge is removed only if setting it worked, so an error of the first call is kept and
    // not overwritten by the second.
    if (badge_status) badge_status = shell->set_badge(std::nullopt);
    reveal_status = shell->reveal(download_target);
  }

  // Real key presses: the page's text field gets the editing shortcuts, and Ctrl+Q quits.
  void start_keys() {
    // The script adds a text field and records keydowns with Ctrl held, leaving out the Control
    // key itself, so Ctrl+Z adds "z". At the third it sends "keys". "keys-ready" goes out after
    // the listener and the focus are in place, and the first key press waits for it.
    auto* main = shell->window("main");
    if (!main) return finish();
    (void)main->set_focus();
    (void)main->eval(
        "(function(){var i=document.createElement('input');document.body.appendChild(i);var seen=[];"
        "i.addEventListener('keydown',function(e){if(e.ctrlKey&&e.key!=='Control'){seen.push(e.key.toLowerCase());"
        "if(seen.length===3)window.__MVN_IPC__.invoke('keys',{seen:seen});}});"
        "i.focus();window.__MVN_IPC__.invoke('keys-ready',{});})();");
  }

  // Takes the keys by value because argv needs writable character pointers that stay valid until
  // the spawn has returned.
  void press(std::vector<std::string> keys) {
    // The pointer is first moved to (500, 400), which lies inside the main window's saved
    // rectangle: x from 40 to 1040, y from 30 to 780.
    std::vector<gchar*> argv{const_cast<gchar*>("xdotool"), const_cast<gchar*>("mousemove"),
                             const_cast<gchar*>("500"), const_cast<gchar*>("400"), const_cast<gchar*>("key"),
                             const_cast<gchar*>("--delay"), const_cast<gchar*>("100")};
    for (auto& key : keys) argv.push_back(key.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Blocks until xdotool has ended, so the key events wait in the queue and are handled after
    // the caller returns to the loop. If xdotool cannot be started, no key would ever continue the
    // scenario, so the run ends.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                      nullptr, &error)) {
      std::fprintf(stderr, "xdotool: %s\n", error->message);
      g_error_free(error);
      finish();
    }
  }

  // Looks for a dialog of the given type among the toplevels until one shows up, then
  // answers it with `response`.
  static void answer_dialog(GType type, int response, std::function<void(GtkWindow*)> seen) {
    // GLib's callback cannot capture, so what it needs lives in this heap object. The destroy
    // function passed with the timer deletes it when the timer is removed.
    struct Wait {
      GType type;
      int response;
      std::function<void(GtkWindow*)> seen;
    };
    // Tries again every 50 ms, because a dialog appears some time after it was asked for. There is
    // no limit on the number of tries, so a dialog that never shows stalls the run.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          auto* wait = static_cast<Wait*>(data);
          GList* toplevels = gtk_window_list_toplevels();
          GtkWindow* found = nullptr;
          // A toplevel that exists but is hidden does not count. If several match, the last in the
          // list is taken.
          for (GList* t = toplevels; t; t = t->next)
            if (G_TYPE_CHECK_INSTANCE_TYPE(t->data, wait->type) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
              found = GTK_WINDOW(t->data);
          // Frees the list only; the windows are not the caller's, and `found` stays usable for
          // the answer.
          g_list_free(toplevels);
          if (!found) return G_SOURCE_CONTINUE;
          // `seen` comes before the response, because answering may destroy the dialog and its
          // title with it.
          wait->seen(found);
          gtk_dialog_response(GTK_DIALOG(found), wait->response);
          return G_SOURCE_REMOVE;
        },
        new Wait{type, response, std::move(seen)}, [](gpointer data) { delete static_cast<Wait*>(data); });
  }

  // The folder picker and the print dialog, answered as a user would.
  void dialogs() {
    auto* main = shell->window("main");
    if (!main) return finish();
    // This folder exists by now, because the download handler created it. The dialog is accepted
    // unchanged, so the picker should answer the very folder it started in.
    auto start = std::filesystem::path(g_get_user_data_dir()) / "downloads";
    shell->pick_folder(main, "Chọn thư mục lưu tệp tải về", start,
                       [this, start](std::optional<std::filesystem::path> chosen) {
                         picked = chosen;
                         print_dialog();
                       });
    // Set up after the picker was asked for; the timer then finds the dialog on a later turn of
    // the loop. The title is kept for its check, with an empty text when there is none.
    answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_ACCEPT, [this](GtkWindow* dialog) {
      picker_title = gtk_window_get_title(dialog) ? gtk_window_get_title(dialog) : "";
    });
  }

  // The dialog is answered with Cancel, so nothing is printed; the check needs only that it was
  // shown and that print() reported success.
  void print_dialog() {
    auto* main = shell->window("main");
    if (!main) return finish();
    print_status = main->print([](const std::string&) {});
    answer_dialog(GTK_TYPE_PRINT_UNIX_DIALOG, GTK_RESPONSE_CANCEL, [this](GtkWindow*) {
      print_dialog_seen = true;
      // Quit through its shortcut ends the run, once the print dialog is gone.
      shell->ui().post([this] { press({"ctrl+q"}); });
    });
  }

  void activate_over_bus() {
    std::string path = std::string("/") + app_id;
    // D-Bus object paths use slashes where the id has dots: "vn.mirvale.ShellSmoke" becomes
    // "/vn/mirvale/ShellSmoke", where GApplication exports itself.
    for (auto& c : path)
      if (c == '.') c = '/';
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
    // The process is calling itself, and its own main loop has to answer. A synchronous call would
    // wait for a loop it is blocking, so the call is sent without a callback and the Reopen event
    // serves as the answer.
    g_dbus_connection_call(bus, app_id, path.c_str(), "org.freedesktop.Application", "Activate",
                           g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
    g_object_unref(bus);
  }

  // The menu bar and its actions, as the application carries them.
  void check_menu() {
    // Builds one submenu with a custom item, a separator and a predefined Copy, one of each kind
    // of entry.
    std::vector<mirvale::shell::MenuEntry> bar;
    mirvale::shell::MenuEntry file{mirvale::shell::MenuEntry::Kind::Submenu};
    file.label = "Tệp";
    mirvale::shell::MenuEntry item{mirvale::shell::MenuEntry::Kind::Custom};
    item.id = "cmd:new";
    item.label = "Ghi lịch mới";
    file.children.push_back(item);
    file.children.push_back({mirvale::shell::MenuEntry::Kind::Separator});
    mirvale::shell::MenuEntry copy{mirvale::shell::MenuEntry::Kind::Predefined};
    copy.label = "Sao chép";
    copy.action = mirvale::shell::Predefined::Copy;
    file.children.push_back(copy);
    bar.push_back(file);
    menu_status = shell->set_menu(bar);
    shell->on_menu_event([this](const std::string& id) { menu_ids.push_back(id); });
    GApplication* application = g_application_get_default();
    // Stands in for a click: a menu item activates the action with its id as the string target, so
    // "cmd:new" should come back through on_menu_event.
    g_action_group_activate_action(G_ACTION_GROUP(application), "menu", g_variant_new_string("cmd:new"));
    GMenuModel* model = gtk_application_get_menubar(GTK_APPLICATION(application));
    // With any other number of top entries the label stays empty and the check fails.
    if (model && g_menu_model_get_n_items(model) == 1) {
      gchar* label = nullptr;
      g_menu_model_get_item_attribute(model, 0, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      menu_top_label = label ? label : "";
      g_free(label);
    }
    // Joins an action's shortcuts into one text, which is empty when there are none. Quit should
    // give "<Primary>q"; Copy should give nothing, because a shortcut held by the application
    // would take Ctrl+C from the page's text field.
    auto accels = [application](const char* action) {
      gchar** list = gtk_application_get_accels_for_action(GTK_APPLICATION(application), action);
      std::string joined;
      for (gchar** a = list; a && *a; ++a) joined += *a;
      g_strfreev(list);
      return joined;
    };
    quit_accels = accels("app.quit");
    copy_accels = accels("app.copy");
  }

  // The way out for a step that cannot go on. Quit is posted, not called, so the callback that
  // failed returns first.
  void finish() {
    quit_called = true;
    shell->ui().post([this] { shell->quit(); });
  }
};

// Global so that the configuration's callbacks can reach it without captures. The second process
// has its own copy, which it never checks.
Scenario scenario;

// Both processes run with this configuration; the shared application id is what lets the second
// one find the first.
mirvale::shell::ShellConfig make_config() {
  mirvale::shell::ShellConfig config;
  config.app_id = app_id;
  config.deep_link_schemes = {"ferrolin"};
  config.on_second_instance = [](Shell&, std::vector<std::string> args, std::string) {
    // The list includes the program path at index 0, so the deep link is expected at index 1.
    scenario.second_args = std::move(args);
  };
  // Only "main" may enter the state file; the final check fails if "second" turns up there.
  config.window_state_filter = [](std::string_view label) { return label == "main"; };
  config.app_assets = [](std::string_view path) -> std::optional<SchemeResponse> {
    if (path == "index.html") return SchemeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, index_html};
    if (path == "child.html") return SchemeResponse{200, {{"Content-Type", "text/html"}}, child_html};
    if (path == "second.html") return SchemeResponse{200, {{"Content-Type", "text/html"}}, second_html};
    return std::nullopt;
  };
  // The custom scheme answers from a worker thread, as the program's responders may.
  config.schemes.push_back({"mvprint", [](Shell&, mirvale::shell::SchemeRequest request,
                                         mirvale::shell::SchemeResponder respond) {
                              std::thread([request, respond] {
                                if (request.path == "/frame.html")
                                  respond({200, {{"Content-Type", "text/html"}}, frame_html});
                                else
                                  respond({404, {}, "missing"});
                              }).detach();
                            }});
  // Judges by command name first, then by the caller's URL. The two program schemes may call from
  // any page, but of the loopback server only the exact page "/second" may. An empty success
  // status lets the call through to invoke.
  config.check_access = [](const IpcCallView& call) -> mirvale::shell::Status {
    if (call.command == "refused") return std::unexpected("Command refused not allowed by ACL");
    auto url = mirvale::url::parse(call.frame_url);
    if (!url || (url->scheme() != "mvapp" && url->scheme() != "mvprint" && url->href() != server_origin + "/second"))
      return std::unexpected("Command " + std::string(call.command) + " not allowed by ACL");
    return {};
  };
  config.invoke = [](Shell&, IpcCall call, IpcReply reply) {
    // Recorded before it is answered, so calls that get an error or no reply at all are kept too.
    scenario.calls.push_back(call);
    // A trace on standard error tells where a stalled run stopped.
    std::fprintf(stderr, "[smoke] %s from %s %s\n", call.command.c_str(), call.window_label.c_str(),
                 call.frame_url.c_str());
    const std::string& command = call.command;
    if (command == "echo") {
      // A successful reply is JSON text, so the arguments can be sent back as they came. When the
      // page passes undefined, this returns an empty object.
      reply(call.args_json);
    } else if (command == "fails") {
      reply(std::unexpected(std::string("Không làm được")));
    } else if (command == "threaded") {
      // The inner quotes make the reply a JSON string. The reply object is copied into the
      // detached thread, which may outlive this handler.
      std::thread([reply] { reply(std::string("\"from a worker\"")); }).detach();
    } else if (command == "dropped") {
      // The reply goes without an answer.
    } else if (command == "report") {
      scenario.report = json::parse(call.args_json);
      // The page is answered before the next step starts, so its promise settles whatever that
      // step does.
      reply(std::string("true"));
      scenario.on_report();
    } else if (command == "frame") {
      reply(std::string("true"));
    } else if (command == "evaluated") {
      scenario.evaluated_seen = true;
      reply(std::string("true"));
      scenario.on_evaluated();
    } else if (command == "popup-report") {
      scenario.popup_report = json::parse(call.args_json);
      reply(std::string("true"));
      scenario.shell->ui().post([] { scenario.on_popup_report(); });
    } else if (command == "keys-ready") {
      reply(std::string("true"));
      // Posted so that this handler and its reply are done before press() blocks the loop.
      scenario.shell->ui().post([] { scenario.press({"ctrl+z", "ctrl+c", "ctrl+a"}); });
    } else if (command == "keys") {
      scenario.page_keys = json::parse(call.args_json).value("seen", std::vector<std::string>{});
      reply(std::string("true"));
      // Close window through its shortcut: the window-event handler keeps "main" and hides it.
      scenario.shell->ui().post([] { scenario.press({"ctrl+w"}); });
    } else if (command == "second-report") {
      scenario.second_report = json::parse(call.args_json);
      reply(std::string("true"));
      // Posted because the steps that follow destroy the window this call came from.
      scenario.shell->ui().post([] { scenario.on_second_report(); });
    } else {
      reply(std::unexpected("unknown command " + command));
    }
  };
  config.setup = [](Shell& shell) -> mirvale::shell::Status {
    scenario.shell = &shell;
    scenario.launch_urls = shell.launch_urls();
    // The server and the fake desktop come before the window: the pages rely on server_origin, and
    // the shell's bus messages need someone to receive them.
    start_file_server();
    desktop.start();
    shell.listen("deep-link://new-url", [](const std::string& payload) {
      // The payload is a JSON array of the links. Of the second process's arguments only the
      // ferrolin one should be in it, not "--not-a-link".
      scenario.deep_links = json::parse(payload).get<std::vector<std::string>>();
    });
    mirvale::shell::WindowOptions options;
    options.label = "main";
    options.url = "index.html";
    options.app_path = true;
    options.title = "Smoke";
    // The saved state should win over this size and the centring: the check expects a width of
    // 1000, not 900.
    options.inner_size = {900, 700};
    options.center = true;
    options.on_navigation = [](const mirvale::url::Url& url) {
      scenario.navigations.push_back(url.href());
      return true;
    };
    // Returns the built window so that the opener's window.open gets a handle on it, or nullptr
    // when building failed.
    options.on_new_window = [](const mirvale::url::Url& url,
                               mirvale::shell::PopupFeatures features) -> mirvale::shell::Window* {
      scenario.popup_requests.push_back(url.href());
      mirvale::shell::WindowOptions popup;
      popup.label = "pop" + std::to_string(scenario.popup_requests.size());
      popup.url = url.href();
      popup.title = "Popup";
      // Differs from the 500 by 400 the opener asks for, so the layout step can tell which of the
      // two sizes was applied.
      popup.inner_size = {700, 500};
      popup.popup = std::move(features);
      auto built = scenario.shell->build_window(std::move(popup));
      return built ? *built : nullptr;
    };
    options.on_download = [](mirvale::shell::Window&, mirvale::shell::DownloadEvent& event) {
      // The event comes twice for one download, first as a request and then as finished. Whatever
      // is not a request is read as finished.
      if (auto* request = std::get_if<mirvale::shell::DownloadRequested>(&event)) {
        scenario.download_log.push_back("requested " + request->url + " " +
                                        request->destination.filename().string());
        auto folder = std::filesystem::path(g_get_user_data_dir()) / "downloads";
        std::filesystem::create_directories(folder);
        // The event is passed by reference, so this changes where the shell saves: "tệp.bin"
        // becomes "renamed tệp.bin". The log above has already taken the suggested name.
        request->destination = folder / ("renamed " + request->destination.filename().string());
        scenario.download_target = request->destination;
        return true;
      }
      scenario.download_finished = std::get<mirvale::shell::DownloadFinished>(event);
      scenario.shell->ui().post([] { scenario.on_download_finished(); });
      return true;
    };
    auto built = shell.build_window(std::move(options));
    if (!built) return std::unexpected(built.error());
    return {};
  };
  config.on_window_event = [](Shell&, mirvale::shell::Window& window, mirvale::shell::WindowEvent& event) {
    // A destroyed window still has its label at this point, which is what lets the event be
    // matched to "second".
    if (window.label() == "second" && event.kind == mirvale::shell::WindowEventKind::Destroyed)
      scenario.second_destroyed = true;
    if (window.label() == "main" && event.kind == mirvale::shell::WindowEventKind::CloseRequested) {
      // The event is passed by reference, so setting this keeps the window. It is hidden instead,
      // and visible() is read back at once to confirm it.
      event.prevent_close = true;
      (void)window.hide();
      scenario.main_hidden_on_close = !window.visible();
      // The desktop's launcher activates the running application: a re-open request.
      scenario.shell->ui().post([] { scenario.activate_over_bus(); });
    }
  };
  config.on_run_event = [](Shell& shell, mirvale::shell::RunEvent event) {
    if (event == mirvale::shell::RunEvent::Ready) scenario.ready_seen = true;
    // Shows the window that Ctrl+W hid, then posts the dialogs, which need "main" as their parent.
    if (event == mirvale::shell::RunEvent::Reopen) {
      scenario.reopened = true;
      if (auto* main = shell.window("main")) {
        (void)main->show();
        (void)main->set_focus();
      }
      shell.ui().post([] { scenario.dialogs(); });
    }
  };
  return config;
}

// An index past the end gives null, which equals none of the expected objects, so a missing result
// fails its check.
json result_at(std::size_t i) {
  const auto& results = scenario.report.value("results", json::array());
  return i < results.size() ? results[i] : json();
}

std::vector<Check> checks() {
  std::vector<Check> list;
  auto add = [&](std::string name, bool ok, std::string detail = {}) {
    list.push_back({std::move(name), ok, std::move(detail)});
  };
  const std::string echo_args = R"({"a":1,"b":"xin chào"})";
  // The page's promises, case by case.
  struct Expected {
    const char* name;
    json want;
  };
  // The order must follow the page: entries 0 to 5 are its `cases` in turn, and entry 6 is the
  // later call through the kept function. A case added to the page needs its entry at the same
  // place here.
  const Expected expected[] = {
      {"echo resolves with the reply's value", {{"ok", true}, {"value", {{"a", 1}, {"b", "xin chào"}}}}},
      {"a refusal rejects with its plain text",
       {{"ok", false}, {"type", "string"}, {"error", "Command refused not allowed by ACL"}}},
      {"an error reply rejects with its text", {{"ok", false}, {"type", "string"}, {"error", "Không làm được"}}},
      {"a reply from a worker thread resolves", {{"ok", true}, {"value", "from a worker"}}},
      {"a dropped reply still settles the promise",
       {{"ok", false}, {"type", "string"}, {"error", "the command was not answered"}}},
      {"missing arguments travel as an empty object", {{"ok", true}, {"value", json::object()}}},
      {"a kept function of a document that is gone is refused",
       {{"ok", false}, {"type", "string"}, {"error", "the calling document is gone"}}},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i)
    add(expected[i].name, result_at(i) == expected[i].want, result_at(i).dump());

  add("the main window came back at its saved width", scenario.report.value("inner", json{0, 0})[0] == 1000,
      scenario.report.value("inner", json()).dump());
  add("a new window's page gets the inner size asked for",
      scenario.second_report.value("inner", json()) == json{640, 480}, scenario.second_report.dump());
  add("the page sees the window's user agent",
      scenario.second_report.value("agent", "") == "Mozilla/5.0 (X11) MirvaleSmoke/1.0 (smoke)",
      scenario.second_report.value("agent", ""));
  add("a dark window's page prefers the dark scheme", scenario.second_report.value("dark", false) == true);
  add("the IPC object is frozen", scenario.report.value("frozen", false));
  add("the IPC object cannot be replaced", !scenario.report.value("replaced", true));
  add("the native function is not left on the window", scenario.report.value("native_left", "") == "undefined",
      scenario.report.value("native_left", ""));
  add("window.print() returns at once", scenario.report.value("print_returns", false));

  const IpcCall* echo = nullptr;
  const IpcCall* frame = nullptr;
  const IpcCall* second = nullptr;
  // The first "echo" is kept, because later ones carry other arguments. The pointers stay valid,
  // as the list no longer grows after the loop.
  for (const auto& call : scenario.calls) {
    if (call.command == "echo" && !echo) echo = &call;
    if (call.command == "frame") frame = &call;
    if (call.command == "second-report") second = &call;
  }
  add("the call names its window", echo && echo->window_label == "main");
  add("the call names its frame", echo && echo->frame_url == "mvapp://localhost/index.html",
      echo ? echo->frame_url : "");
  // Both sides are parsed before they are compared, so spacing and key order do not matter.
  add("the call carries the arguments as JSON", echo && json::parse(echo->args_json) == json::parse(echo_args),
      echo ? echo->args_json : "");
  add("the call says the engine's origin of its document and that it is the top document",
      echo && echo->frame_origin == "mvapp://localhost" && echo->top_level,
      echo ? echo->frame_origin : "");
  // The program's schemes serve only the top document of a view: a page of another scheme
  // framed in the application page is refused, so its script never calls.
  add("a custom scheme's page framed by a page of another scheme is not served", frame == nullptr,
      frame ? frame->frame_url : "");
  add("a refused call never reaches invoke", [] {
    for (const auto& call : scenario.calls)
      if (call.command == "refused") return false;
    return true;
  }());
  add("eval runs in the page", scenario.evaluated_seen);
  add("navigation handler sees the app page",
      !scenario.navigations.empty() && scenario.navigations.front() == "mvapp://localhost/index.html",
      scenario.navigations.empty() ? "" : scenario.navigations.front());
  add("setup ran and Ready followed", scenario.ready_seen);
  add("no launch URLs without deep-link arguments", !scenario.launch_urls.has_value());
  add("the second process ended with status 0", scenario.child_status == 0,
      std::to_string(scenario.child_status));
  add("the second process's arguments were handed over",
      scenario.second_args.size() == 3 && scenario.second_args[1] == "ferrolin://auth?code=abc");
  add("its deep link became an event", scenario.deep_links == std::vector<std::string>{"ferrolin://auth?code=abc"});
  add("a second window calls under its own label", second && second->window_label == "second");
  add("the second window's own script ran", scenario.second_report.value("injected", json()) == 42,
      scenario.second_report.dump());
  add("destroying a window reports it", scenario.second_destroyed);
  add("a destroyed window is gone by label", scenario.second_gone_after_destroy);

  add("window.open reaches the new-window handler as about:blank",
      scenario.popup_requests == std::vector<std::string>{"about:blank"});
  add("the opener gets a handle on the popup", scenario.popup_report.value("handle", false) &&
                                                   scenario.popup_report.value("same", json()) == "opened",
      scenario.popup_report.dump());
  add("the popup window was built", scenario.popup_existed);
  add("the popup's page gets the size its opener asked for", scenario.popup_inner == std::pair{500, 400},
      std::to_string(scenario.popup_inner.first) + "x" + std::to_string(scenario.popup_inner.second));
  // Exactly one request is allowed. The space in front of the name marks where the file name
  // begins in the log line, so a longer name ending in "tệp.bin" would not match.
  add("the download was offered with the suggested name",
      scenario.download_log.size() == 1 && scenario.download_log[0].ends_with(" tệp.bin"),
      scenario.download_log.empty() ? "" : scenario.download_log[0]);
  const auto& finished = scenario.download_finished;
  add("the download finished at the chosen path",
      finished && finished->success && finished->path == scenario.download_target,
      finished && finished->path ? finished->path->string() : "");
  // The error_code overload does not throw, so a file that was never written gives a failed check.
  add("the downloaded file holds the body", [] {
    std::error_code ec;
    return std::filesystem::file_size(scenario.download_target, ec) == download_body.size() && !ec;
  }());

  add("notify reaches the notification server from a worker thread",
      scenario.notify_status && desktop.notifications == std::vector<std::string>{"Mirvale|Tải xong|tệp.bin đã tải về"},
      json(desktop.notifications).dump());
  add("the badge is set and removed through the launcher signal",
      scenario.badge_status && desktop.badges == std::vector<std::string>{
                                                     std::string("application://") + app_id + ".desktop 7 shown",
                                                     std::string("application://") + app_id + ".desktop 0 hidden"},
      json(desktop.badges).dump());
  // The URI must be percent-encoded: the space of "renamed tệp.bin" as %20 and "ệ" as its three
  // UTF-8 bytes.
  add("reveal asks the file manager for the file's URI",
      scenario.reveal_status && desktop.shown_items.size() == 1 && desktop.shown_items[0].starts_with("file:///") &&
          desktop.shown_items[0].ends_with("/renamed%20t%E1%BB%87p.bin"),
      json(desktop.shown_items).dump());
  add("the menu bar carries the labels", scenario.menu_status && scenario.menu_top_label == "Tệp",
      scenario.menu_top_label);
  add("a custom menu item reaches the menu handler with its id",
      scenario.menu_ids == std::vector<std::string>{"cmd:new"});
  add("Quit has its shortcut; editing shortcuts stay with the page",
      scenario.quit_accels == "<Primary>q" && scenario.copy_accels.empty(),
      scenario.quit_accels + " / " + scenario.copy_accels);

  // "keys-ready" is sent by the main page after it set location.href to the download. Its URL must
  // still be the index page's, not the file's.
  add("after a navigation became a download, calls still name the page's own URL", [] {
    for (const auto& call : scenario.calls)
      if (call.command == "keys-ready") return call.frame_url == "mvapp://localhost/index.html";
    return false;
  }());
  add("the page's text field receives the editing shortcuts",
      scenario.page_keys == std::vector<std::string>{"z", "c", "a"}, json(scenario.page_keys).dump());
  add("Ctrl+W asks to close; the handler kept the window and hid it", scenario.main_hidden_on_close);
  add("activation over the bus is a re-open request", scenario.reopened);
  add("the folder picker shows its title and answers the chosen folder",
      scenario.picker_title == "Chọn thư mục lưu tệp tải về" &&
          scenario.picked == std::filesystem::path(g_get_user_data_dir()) / "downloads",
      scenario.picker_title + " " + (scenario.picked ? scenario.picked->string() : "nothing"));
  add("print opens the print dialog", scenario.print_status && scenario.print_dialog_seen);
  add("Ctrl+Q quits", !scenario.quit_called);
  add("cookies_for answers the web view's cookies for a URL",
      scenario.cookies == std::vector<std::string>{"smoke=ngon"}, json(scenario.cookies).dump());
  add("cookies are kept on disk",
      std::filesystem::exists(std::filesystem::path(g_get_user_data_dir()) / app_id / "cookies.sqlite"));

  // The same file that main() wrote before the run, so the numbers must have been restored into
  // the window and saved again.
  auto state_file = std::filesystem::path(g_get_user_config_dir()) / app_id / ".window-state.json";
  bool state_ok = false;
  if (std::FILE* f = std::fopen(state_file.c_str(), "rb")) {
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    // Parsing without exceptions turns damaged text into a discarded value, which is not an object
    // and so fails the check.
    json state = json::parse(text, nullptr, false);
    state_ok = state.is_object() && state.contains("main") && !state.contains("second") &&
               state["main"].value("width", 0) == 1000 && state["main"].value("height", 0) == 750 &&
               state["main"].value("x", 0) == 40 && state["main"].value("y", 0) == 30;
  }
  add("Quit saved the main window's state", state_ok, state_file.string());
  return list;
}

}  // namespace

// Started with a deep link: the first process keeps it as its launch URL, and only
// arguments of the deep-link scheme count.
int launch_check(std::vector<std::string> args) {
  // A short run of its own without windows: setup notes the launch URLs and posts the quit, so the
  // loop ends as soon as it gets to it. `seen` is captured by reference and outlives run(). The
  // "--launch" argument is in the list too and must not be counted as a link.
  mirvale::shell::ShellConfig config;
  config.app_id = app_id;
  config.deep_link_schemes = {"ferrolin"};
  std::optional<std::vector<std::string>> seen;
  config.setup = [&seen](Shell& shell) -> mirvale::shell::Status {
    seen = shell.launch_urls();
    shell.ui().post([&shell] { shell.quit(); });
    return {};
  };
  auto status = mirvale::shell::gtk::run(std::move(config), std::move(args));
  const bool ok = status && *status == 0 && seen == std::vector<std::string>{"ferrolin://auth?code=first"};
  std::printf("%s  a deep link given at launch is the launch URL  -- %s\n", ok ? "ok  " : "FAIL",
              seen ? json(*seen).dump().c_str() : "none");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  // "--launch" is tested before the count of arguments, since any other argument makes this the
  // second process.
  if (argc > 1 && std::string_view(argv[1]) == "--launch") return launch_check(std::vector<std::string>(argv, argv + argc));
  // Taken from /proc so that the second process can be started whatever argv[0] or the working
  // directory was.
  scenario.self_path = std::filesystem::read_symlink("/proc/self/exe").string();
  const bool second = argc > 1;
  if (!second) {
    // The main window's state from an earlier run, to be restored and saved again.
    auto folder = std::filesystem::path(g_get_user_config_dir()) / app_id;
    std::filesystem::create_directories(folder);
    // Written before the shell starts, replacing what an earlier run saved, so each run restores
    // the same known state.
    std::FILE* f = std::fopen((folder / ".window-state.json").c_str(), "wb");
    if (f) {
      std::fputs(R"({"main":{"width":1000,"height":750,"x":40,"y":30,"maximized":false,)"
                 R"("visible":true,"decorated":true,"fullscreen":false}})", f);
      std::fclose(f);
    }
  }
  auto status = mirvale::shell::gtk::run(make_config(), std::vector<std::string>(argv, argv + argc));
  if (!status) {
    std::fprintf(stderr, "shell: %s\n", status.error().c_str());
    // 2 means the shell did not run at all; 1 is for failed checks.
    return 2;
  }
  if (second) return *status;  // the handed-over process checks nothing itself
  int failures = 0;
  // A bad loop status counts as a failure but does not skip the checks, which may show how far the
  // run got.
  if (*status != 0) {
    std::printf("FAIL  the loop ended with status %d\n", *status);
    ++failures;
  }
  for (const auto& check : checks()) {
    std::printf("%s  %s%s%s\n", check.ok ? "ok  " : "FAIL", check.name.c_str(),
                check.detail.empty() ? "" : "  -- ", check.detail.c_str());
    if (!check.ok) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
