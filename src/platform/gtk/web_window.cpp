// One application window: a GtkApplicationWindow holding one WebKitWebView, with the
// program's handlers wired to the web view's signals.
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/gtk/shell_impl.hpp"
#include "platform/url/url.hpp"
#include "scripts/scripts.hpp"

namespace mirvale::shell::gtk {

namespace {

// Load failures that are not the page's: the user or the page stopped the load, a
// navigation was refused or became a download, a plug-in took it over.
bool stopped_rather_than_failed(const GError* error) {
  if (!error) return true;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return true;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return true;
  return error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
         error->domain == WEBKIT_DOWNLOAD_ERROR;
}

// What a web-view download carries between its signals. It lives as long as the
// WebKitDownload (attached as object data) and keeps the window object, so that the finish
// still reaches the handler after the window was closed.
struct DownloadState {
  std::shared_ptr<WebWindow> window;
  DownloadHandler handler;
  std::string url;
  std::string record;  // the handler's name for this download, given back at its finish
  bool refused = false;
  bool failed = false;
};

std::filesystem::path path_from_destination(const char* destination) {
  if (!destination) return {};
  // The 4.x API speaks file URIs here; accept a plain path as well.
  if (g_str_has_prefix(destination, "file:")) {
    GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
    if (path) return path.get();
  }
  return destination;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path proposed = folder ? folder : g_get_tmp_dir();
  // Only the last component of the suggestion counts; a server cannot point it elsewhere.
  // With no suggestion the destination ends in "/" (no last component), so the handler
  // names the file itself: from the URL, or its own fallback name.
  GCharPtr base(suggested && *suggested ? g_path_get_basename(suggested) : g_strdup(""));
  proposed /= base.get();
  DownloadEvent event = DownloadRequested{state->url, proposed, {}};
  bool proceed = false;
  try {
    proceed = state->handler(*state->window, event);
  } catch (...) {
    proceed = false;
  }
  const auto& request = std::get<DownloadRequested>(event);
  if (!proceed || request.destination.empty()) {
    state->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  GCharPtr uri(g_filename_to_uri(request.destination.c_str(), nullptr, nullptr));
  if (!uri) {
    state->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri.get());
  state->record = request.record;
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->failed = true;
}

// A failed download is followed by "finished"; the handler hears of it once, here.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (state->refused) return;
  DownloadFinished finished;
  finished.url = state->url;
  auto path = path_from_destination(webkit_download_get_destination(download));
  if (!path.empty()) finished.path = path;
  finished.success = !state->failed;
  finished.record = state->record;
  DownloadEvent event = std::move(finished);
  try {
    state->handler(*state->window, event);
  } catch (...) {
  }
}

// A size or place in logical pixels as GTK takes it, bounded so that no page's number
// overflows an int.
int pixels(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::clamp(value, -1e6, 1e6));
}

// The work area of every monitor, in application pixels.
std::vector<Rect> work_areas(GdkDisplay* display) {
  std::vector<Rect> areas;
  if (!display) return areas;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    areas.push_back(Rect{area.x, area.y, area.width, area.height});
  }
  return areas;
}

// The work area that a window without a place of its own opens on: the monitor under the
// pointer, as GTK centres a window there, else the primary monitor, else the first.
std::optional<Rect> pointer_work_area(GdkDisplay* display, const std::vector<Rect>& areas) {
  if (!display || areas.empty()) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return areas.front();
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

// The menu model's outline: the same items with the same attributes, every submenu
// emptied. A menu bar's height depends only on its own items, and GTK builds every submenu
// of a model at once: for the program's menus that is two to three times the work.
GMenuModel* menu_outline(GMenuModel* model) {
  GMenu* outline = g_menu_new();
  const int count = g_menu_model_get_n_items(model);
  for (int i = 0; i < count; ++i) {
    GMenuItem* item = g_menu_item_new_from_model(model, i);
    if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
      GMenuModel* inner = menu_outline(section);
      g_menu_item_set_section(item, inner);
      g_object_unref(inner);
      g_object_unref(section);
    }
    if (GMenuModel* submenu = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU)) {
      GMenu* empty = g_menu_new();
      g_menu_item_set_submenu(item, G_MENU_MODEL(empty));
      g_object_unref(empty);
      g_object_unref(submenu);
    }
    g_menu_append_item(outline, item);
    g_object_unref(item);
  }
  return G_MENU_MODEL(outline);
}

// How much taller the window is than its web view: the menu bar that the application
// window puts above it, unless the desktop shows the menus itself. Measured on a menu bar
// of the model's outline before anything is shown, because the window adds its own only
// when it is realized, and realizing it early would lay it out at a guessed size.
int menu_bar_height(GtkApplication* app) {
  gboolean shell_shows_menubar = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-shell-shows-menubar", &shell_shows_menubar, nullptr);
  GMenuModel* model = app ? gtk_application_get_menubar(app) : nullptr;
  if (shell_shows_menubar || !model) return 0;
  auto outline = adopt(menu_outline(model));
  GtkWidget* bar = gtk_menu_bar_new_from_model(outline.get());
  g_object_ref_sink(bar);
  gtk_widget_show_all(bar);  // a hidden widget asks for no room
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(bar, &minimum, &natural);
  gtk_widget_destroy(bar);
  g_object_unref(bar);
  return std::max(0, natural);
}

// What a window has around its web view (the menu bar, a title bar GTK draws), once the
// view has been laid out; nothing before.
struct Around {
  int width = 0;
  int height = 0;
};

Around around_view(GtkWindow* window, GtkWidget* view) {
  int window_width = 0, window_height = 0;
  gtk_window_get_size(window, &window_width, &window_height);
  const int view_width = gtk_widget_get_allocated_width(view);
  const int view_height = gtk_widget_get_allocated_height(view);
  if (!gtk_widget_get_realized(view) || view_width <= 1 || view_height <= 1) return {};
  return {std::max(0, window_width - view_width), std::max(0, window_height - view_height)};
}

}  // namespace

// Called by the shell for every download of its web context.
void start_download(GtkShell& shell, WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto window = view ? shell.find(view) : nullptr;
  if (!window || !window->options().on_download) {
    webkit_download_cancel(download);
    return;
  }
  auto* state = new DownloadState{window, window->options().on_download, {}, {}, false, false};
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    state->url = to_string(webkit_uri_request_get_uri(request));
  g_object_set_data_full(G_OBJECT(download), "mirvale-download", state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

WebWindow::WebWindow(GtkShell& shell, WindowOptions options)
    : shell_(shell), options_(std::move(options)) {}

WebWindow::~WebWindow() = default;

Status WebWindow::check_alive() const {
  if (!window_) return std::unexpected("the window \"" + options_.label + "\" is closed");
  return {};
}

Status WebWindow::build(const std::optional<SavedWindowState>& saved) {
  WebKitWebView* related = nullptr;
  if (options_.popup && options_.popup->related)
    related = static_cast<WebKitWebView*>(options_.popup->related.get());
  related_to_ = related;
  if (related) opener_ = shell_.find(related);

  auto content = adopt(webkit_user_content_manager_new());
  // The IPC wrapper comes first and goes into every frame, so that page scripts and the
  // program's own scripts all find it in place.
  auto add_script = [&](const std::string& source, WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  };
  // The shell injects no other script of its own: a target "_blank" link reaches the
  // new-window handler like any window-open request, and alert and confirm show the web
  // view's own dialogs.
  add_script(std::string(ipc_script()), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  for (const auto& script : options_.scripts)
    add_script(script.source, script.frames == ScriptFrames::AllFrames
                                  ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                  : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);

  auto settings = adopt(webkit_settings_new());
  if (!options_.user_agent.empty())
    webkit_settings_set_user_agent(settings.get(), options_.user_agent.c_str());
  // A page may open a window after an await, as the service's pages do.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);

  GtkWidget* view_widget = nullptr;
  if (related) {
    // A page's window-open request must get a view related to the opener: WebKit aborts
    // the UI process when "create" answers an unrelated one.
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                          "settings", settings.get(), "user-content-manager",
                                          content.get(), nullptr));
  } else {
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                          shell_.web_context(), "settings", settings.get(),
                                          "user-content-manager", content.get(), nullptr));
  }
  if (!view_widget) return std::unexpected(std::string("the web view could not be created"));
  view_ = WEBKIT_WEB_VIEW(view_widget);

  GtkWidget* window_widget = gtk_application_window_new(shell_.application());
  window_ = GTK_WINDOW(window_widget);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_widget), TRUE);
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_container_add(GTK_CONTAINER(window_widget), view_widget);

  connect_signals();
  if (options_.theme) shell_.apply_theme(options_.theme);
  shell_.paint_background(view_);
  // The load starts the web process, which then starts up while the window is sized and
  // shown here; nothing reaches the screen before this call returns either way. A popup's
  // view is loaded by WebKit itself with the page's request; loading here would break the
  // opener's handle on it.
  if (!related) {
    std::string uri = options_.app_path ? std::string(kAppPageBase) + options_.url : options_.url;
    if (!uri.empty()) webkit_web_view_load_uri(view_, uri.c_str());
  }

  Size inner = options_.inner_size;
  if (options_.popup && options_.popup->size) inner = *options_.popup->size;
  std::optional<Point> position = options_.position;
  if (options_.popup && options_.popup->position) position = options_.popup->position;
  const int width = inner.width > 0 ? pixels(inner.width) : 800;
  const int height = inner.height > 0 ? pixels(inner.height) : 600;

  // The monitors as they are now: a saved place is checked against them, and a new window
  // gets at most the work area of the one it opens on.
  GdkDisplay* display = gtk_widget_get_display(window_widget);
  const std::vector<Rect> areas = work_areas(display);
  std::optional<Rect> requested;
  if (position) requested = Rect{pixels(position->x), pixels(position->y), width, height};
  const std::optional<Rect> home = requested ? work_area_for(*requested, areas) : pointer_work_area(display, areas);
  std::optional<SavedWindowState> restored;
  if (saved) restored = fit_saved_state(*saved, areas, home);
  work_area_ = home;
  if (restored && restored->x && restored->y)
    work_area_ = work_area_for({*restored->x, *restored->y, restored->width, restored->height}, areas);

  // What the window adds around the web view (the menu bar), so that the whole window fits.
  const int extra_height = menu_bar_height(shell_.application());
  int fitted_width = width;
  int fitted_height = height;
  min_width_ = options_.min_inner_size ? pixels(options_.min_inner_size->width) : -1;
  min_height_ = options_.min_inner_size ? pixels(options_.min_inner_size->height) : -1;
  if (work_area_) {
    const FittedSize fitted = fit_inner_size(width, height, std::max(min_width_, 0), std::max(min_height_, 0),
                                             0, extra_height, *work_area_);
    fitted_width = fitted.width;
    fitted_height = fitted.height;
    if (min_width_ >= 0) min_width_ = fitted.min_width;
    if (min_height_ >= 0) min_height_ = fitted.min_height;
  }

  if (restored) {
    apply_saved(*restored);
    if (!restored->x && options_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  } else {
    gtk_window_set_default_size(window_, fitted_width, fitted_height);
    // The web view asks for exactly the inner size until the window is on screen, so the
    // menu bar adds to the window instead of taking from the page; then the request drops
    // to the minimum and the user may resize.
    gtk_widget_set_size_request(view_widget, fitted_width, fitted_height);
    initial_size_pending_ = true;
    if (options_.center) {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    } else if (requested) {
      Rect placed{requested->x, requested->y, fitted_width, fitted_height + extra_height};
      if (work_area_) placed = keep_inside(placed, *work_area_);
      gtk_window_move(window_, placed.x, placed.y);
    }
  }
  if (!initial_size_pending_ && options_.min_inner_size)
    gtk_widget_set_size_request(view_widget, min_width_, min_height_);

  gtk_widget_show_all(window_widget);
  gtk_widget_grab_focus(view_widget);
  if (saved && saved->fullscreen) gtk_window_fullscreen(window_);
  if (saved && saved->maximized) gtk_window_maximize(window_);

  if (options_.popup) options_.popup->related.reset();
  return {};
}

void WebWindow::apply_saved(const SavedWindowState& saved) {
  gtk_window_set_default_size(window_, saved.width, saved.height);
  if (saved.x && saved.y) gtk_window_move(window_, *saved.x, *saved.y);
  gtk_window_set_decorated(window_, saved.decorated);
  normal_width_ = saved.width;
  normal_height_ = saved.height;
  normal_x_ = saved.x;
  normal_y_ = saved.y;
}

void WebWindow::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_script_close), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_notify), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view_, "print", G_CALLBACK(on_print_request), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  WindowEvent event{WindowEventKind::CloseRequested};
  keep->shell_.window_event(*keep, event);
  return event.prevent_close ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  keep->close_print_dialog();
  g_signal_handlers_disconnect_by_data(keep->view_, keep.get());
  g_signal_handlers_disconnect_by_data(keep->window_, keep.get());
  keep->window_ = nullptr;
  keep->view_ = nullptr;
  keep->shell_.forget_window(*keep);
  WindowEvent event{WindowEventKind::Destroyed};
  keep->shell_.window_event(*keep, event);
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  WindowEvent event{WindowEventKind::Focused};
  keep->shell_.window_event(*keep, event);
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  WindowEvent event{WindowEventKind::Unfocused};
  keep->shell_.window_event(*keep, event);
  return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  window->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// The size and place to come back to after maximised or full screen, as a browser keeps it.
gboolean WebWindow::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->mapped_once_ && window->frame_fits_left_ > 0) window->fit_frame_later();
  if (!window->window_ || window->maximized_ || window->fullscreen_) return FALSE;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window->window_, &width, &height);
  gtk_window_get_position(window->window_, &x, &y);
  window->normal_width_ = width;
  window->normal_height_ = height;
  window->normal_x_ = x;
  window->normal_y_ = y;
  return FALSE;
}

gboolean WebWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->initial_size_pending_) {
    window->initial_size_pending_ = false;
    window->restore_min_size_later();
  }
  if (!window->mapped_once_) {
    window->mapped_once_ = true;
    window->frame_fits_left_ = kFrameFitTries;
    window->fit_frame_later();
  }
  return FALSE;
}

// The window was sized before it was shown, when only the menu bar was known; what the
// desktop puts around it (a window manager's title bar and borders, or the title bar GTK
// draws itself) is known once it is on screen. Then the window gives up what the frame
// needs to lie inside the work area, and moves in if it stands out. The frame may come a
// little after the map, so the next few configure events try again until one sees it.
void WebWindow::fit_frame_later() {
  auto weak = new std::weak_ptr<WebWindow>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        if (auto strong = static_cast<std::weak_ptr<WebWindow>*>(data)->lock()) strong->fit_frame();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<WebWindow>*>(data); });
}

void WebWindow::fit_frame() {
  if (frame_fits_left_ <= 0 || !window_ || maximized_ || fullscreen_) return;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk_window) return;
  --frame_fits_left_;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  const int frame_width = std::max(0, frame.width - width);
  const int frame_height = std::max(0, frame.height - height);
  // Once a frame shows, it is the one to fit; without one yet, a later event may bring it.
  if (frame_width > 0 || frame_height > 0) frame_fits_left_ = 0;

  const std::vector<Rect> areas = work_areas(gtk_widget_get_display(GTK_WIDGET(window_)));
  const std::optional<Rect> area = work_area_for({frame.x, frame.y, frame.width, frame.height}, areas);
  if (!area) return;
  const int fitted_width = std::clamp(area->width - frame_width, 1, std::max(1, width));
  const int fitted_height = std::clamp(area->height - frame_height, 1, std::max(1, height));
  if (fitted_width < width || fitted_height < height) {
    // The web view's minimum gives way where the whole minimum window does not fit.
    GtkWidget* view = GTK_WIDGET(view_);
    const int around_width = std::max(0, width - gtk_widget_get_allocated_width(view));
    const int around_height = std::max(0, height - gtk_widget_get_allocated_height(view));
    min_width_ = std::min(min_width_, std::max(1, fitted_width - around_width));
    min_height_ = std::min(min_height_, std::max(1, fitted_height - around_height));
    gtk_widget_set_size_request(view, min_width_, min_height_);
    gtk_window_resize(window_, fitted_width, fitted_height);
  }
  const Rect whole{frame.x, frame.y, std::min(width, fitted_width) + frame_width,
                   std::min(height, fitted_height) + frame_height};
  const Rect placed = keep_inside(whole, *area);
  // Moved by its frame's corner, as GTK places a window with the default gravity.
  if (placed.x != whole.x || placed.y != whole.y) gtk_window_move(window_, placed.x, placed.y);
}

// The web view's size request goes back to the minimum once the window has been laid out
// at the full request; idle callbacks run after GTK's layout.
void WebWindow::restore_min_size_later() {
  auto weak = new std::weak_ptr<WebWindow>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto strong = static_cast<std::weak_ptr<WebWindow>*>(data)->lock();
        if (strong && strong->view_)
          gtk_widget_set_size_request(GTK_WIDGET(strong->view_), strong->min_width_, strong->min_height_);
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<WebWindow>*>(data); });
}

// Sizes the window so that the web view gets `width` x `height`, the menu bar coming on top.
// The view asks for that size until the window has been laid out, so that the window grows
// to it whether or not it has been laid out before; the window's own size adds what lies
// around the view once that is known.
void WebWindow::resize_inner(int width, int height) {
  width = std::max(width, min_width_);
  height = std::max(height, min_height_);
  GtkWidget* view = GTK_WIDGET(view_);
  const auto [extra_width, extra_height] = around_view(window_, view);
  if (work_area_) {
    const FittedSize fitted = fit_inner_size(width, height, 0, 0, extra_width, extra_height, *work_area_);
    width = fitted.width;
    height = fitted.height;
  }
  gtk_widget_set_size_request(view, width, height);
  gtk_window_resize(window_, width + extra_width, height + extra_height);
  restore_min_size_later();
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      if (!keep->options_.on_navigation) return FALSE;
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      auto parsed = url::parse(uri ? uri : "");
      bool allow = false;
      if (parsed && keep->shell_.is_deep_link_scheme(parsed->scheme_view())) {
        // Only the response tells whether this is the top document's navigation; it is
        // stopped there whatever it is.
        allow = static_cast<bool>(keep->options_.on_deep_link);
      } else if (parsed) {
        try {
          allow = keep->options_.on_navigation(*parsed);
        } catch (...) {
          allow = false;
        }
      }
      if (allow)
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Goes on to "create", where the new-window handler decides.
      return FALSE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (keep->stop_deep_link(response_decision)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
        return FALSE;
      bool download = !webkit_response_policy_decision_is_mime_type_supported(response_decision);
      if (!download) {
        // A main-frame response marked as an attachment is a download, as in a browser.
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
        if (headers) {
          char* disposition = nullptr;
          if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
            download = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
            g_free(disposition);
          }
        }
      }
      if (!download) return FALSE;
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// A deep link in a frame inside the page is dropped here. The top document's is kept until
// its load has failed: until then the view's address is the link, not the page that
// followed it.
bool WebWindow::stop_deep_link(WebKitResponsePolicyDecision* decision) {
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  auto parsed = url::parse(uri ? uri : "");
  if (!parsed || !shell_.is_deep_link_scheme(parsed->scheme_view())) return false;
  if (webkit_response_policy_decision_is_main_frame_main_resource(decision)) stopped_deep_link_ = uri;
  return true;
}

// The top document's deep link, stopped at its response, has now failed to load: the view
// is back on the page that followed it, which the handler is told. False for any other load.
bool WebWindow::settle_deep_link(const gchar* uri) {
  if (stopped_deep_link_.empty() || g_strcmp0(uri, stopped_deep_link_.c_str()) != 0) return false;
  std::string link = std::exchange(stopped_deep_link_, {});
  auto parsed = url::parse(link);
  if (parsed && options_.on_deep_link) {
    try {
      options_.on_deep_link(*parsed, to_string(webkit_web_view_get_uri(view_)));
    } catch (...) {
    }
  }
  return true;
}

GtkWidget* WebWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  if (!keep->options_.on_new_window) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = request ? to_string(webkit_uri_request_get_uri(request)) : std::string();
  if (uri.empty()) uri = "about:blank";
  auto parsed = url::parse(uri);
  if (!parsed) return nullptr;
  PopupFeatures features;
  features.related = std::shared_ptr<void>(g_object_ref(view), [](void* p) { g_object_unref(p); });
  features.opener_url = keep->page_uri_;
  features.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  features.open_popups = keep->shell_.open_popups_of(*keep);
  Window* built = nullptr;
  try {
    built = keep->options_.on_new_window(*parsed, std::move(features));
  } catch (...) {
    built = nullptr;
  }
  auto* window = dynamic_cast<WebWindow*>(built);
  if (!window || !window->alive()) return nullptr;
  // Only a view made with this one as its relative may go back to WebKit (see build()).
  if (window->related_to_ != view) return nullptr;
  return GTK_WIDGET(window->view_);
}

// The document a window-open request is judged by. The web process reports a commit before
// it runs any script of the new document, and a page that is leaving still counts as
// itself until the next one commits.
void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  static_cast<WebWindow*>(self)->page_uri_ = to_string(webkit_web_view_get_uri(view));
}

// A popup learns the size and place the page asked for only now. WebKit gives the whole
// window's frame: the page's width and height with what the window had around its page
// added, or, where the page asked for no size, the window as it already is.
void WebWindow::on_ready_to_show(WebKitWebView* view, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (!window->window_ || !window->options_.popup) return;
  WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view);
  if (!properties) return;
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(properties, &geometry);
  int window_width = 0, window_height = 0;
  gtk_window_get_size(window->window_, &window_width, &window_height);
  const bool asked_size = geometry.width > 0 && geometry.height > 0 &&
                          (geometry.width != window_width || geometry.height != window_height);
  if (!window->options_.popup->size && asked_size) {
    const Around around = around_view(window->window_, GTK_WIDGET(view));
    window->resize_inner(std::max(1, geometry.width - around.width), std::max(1, geometry.height - around.height));
  }
  if (!window->options_.popup->position && (geometry.x != 0 || geometry.y != 0)) {
    Rect placed{geometry.x, geometry.y, 0, 0};
    gtk_window_get_size(window->window_, &placed.width, &placed.height);
    if (window->work_area_) placed = keep_inside(placed, *window->work_area_);
    gtk_window_move(window->window_, placed.x, placed.y);
  }
}

// The page closed its window with script (WebKit allows that only to a window that script
// opened, or one that has not navigated): the same close request as the close button, so the
// main window only hides.
void WebWindow::on_script_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->window_) gtk_window_close(window->window_);
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  // A deep link the page followed: the page stays as it was, with no error page.
  if (keep->settle_deep_link(uri)) return TRUE;
  if (!keep->options_.on_load_failed || stopped_rather_than_failed(error)) return FALSE;
  auto parsed = url::parse(uri ? uri : "");
  if (!parsed) return FALSE;
  try {
    return keep->options_.on_load_failed(*keep, *parsed) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

void WebWindow::on_title_notify(GObject*, GParamSpec*, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  if (!keep->options_.on_title_changed || !keep->view_) return;
  std::string title = to_string(webkit_web_view_get_title(keep->view_));
  try {
    keep->options_.on_title_changed(*keep, title);
  } catch (...) {
  }
}

gboolean WebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto keep = static_cast<WebWindow*>(self)->shared_from_this();
  if (g_strcmp0(webkit_user_message_get_name(message), "mirvale.ipc") != 0) return FALSE;
  keep->shell_.handle_ipc(*keep, message);
  return TRUE;
}

// A page's own window.print() does nothing: printing goes through the program's commands.
gboolean WebWindow::on_print_request(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

gboolean WebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  return FALSE;
}

Status WebWindow::show() {
  if (auto ok = check_alive(); !ok) return ok;
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Status WebWindow::hide() {
  if (auto ok = check_alive(); !ok) return ok;
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status WebWindow::unminimize() {
  if (auto ok = check_alive(); !ok) return ok;
  gtk_window_deiconify(window_);
  return {};
}

Status WebWindow::set_focus() {
  if (auto ok = check_alive(); !ok) return ok;
  gtk_window_present(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Status WebWindow::destroy() {
  if (auto ok = check_alive(); !ok) return ok;
  auto keep = shared_from_this();
  gtk_widget_destroy(GTK_WIDGET(window_));
  return {};
}

Status WebWindow::set_title(std::string_view title) {
  if (auto ok = check_alive(); !ok) return ok;
  gtk_window_set_title(window_, std::string(title).c_str());
  return {};
}

Status WebWindow::set_theme(std::optional<Theme> theme) {
  if (auto ok = check_alive(); !ok) return ok;
  options_.theme = theme;
  shell_.apply_theme(theme);
  return {};
}

std::expected<bool, std::string> WebWindow::has_focus() const {
  if (auto ok = check_alive(); !ok) return std::unexpected(ok.error());
  return gtk_window_is_active(window_) != FALSE;
}

std::string WebWindow::title() const {
  if (!window_) return {};
  return to_string(gtk_window_get_title(window_));
}

bool WebWindow::visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

std::string WebWindow::current_url() const {
  if (!view_) return {};
  return to_string(webkit_web_view_get_uri(view_));
}

Status WebWindow::load_url(std::string_view url) {
  if (auto ok = check_alive(); !ok) return ok;
  webkit_web_view_load_uri(view_, std::string(url).c_str());
  return {};
}

Status WebWindow::show_error_page(std::string_view html, std::string_view url) {
  if (auto ok = check_alive(); !ok) return ok;
  const std::string page(html);
  const std::string address(url);
  webkit_web_view_load_alternate_html(view_, page.c_str(), address.c_str(), address.c_str());
  return {};
}

Status WebWindow::eval(std::string_view script) {
  if (auto ok = check_alive(); !ok) return ok;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

namespace {

// One print request, from the request until its dialog has closed and, for a print the
// user started, its job has finished.
struct PrintJob {
  GtkShell* shell;
  GPtr<WebKitPrintOperation> operation;
  std::weak_ptr<WebWindow> window;
  std::function<void(const std::string&)> on_failed;
  bool dialog_done = false;
  bool job_done = false;

  void fail(const std::string& error) {
    try {
      if (on_failed) on_failed(error);
    } catch (...) {
    }
  }
  // The last of the two ends lets go.
  static void end_if_done(PrintJob* job) {
    if (!job->dialog_done || !job->job_done) return;
    g_signal_handlers_disconnect_by_data(job->operation.get(), job);
    delete job;
  }
};

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  static_cast<PrintJob*>(data)->fail(error && error->message ? error->message : "the print failed");
}

void on_print_finished(WebKitPrintOperation*, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  job->job_done = true;
  PrintJob::end_if_done(job);
}

}  // namespace

Status WebWindow::print(std::function<void(const std::string& error)> on_failed) {
  if (auto ok = check_alive(); !ok) return ok;
  // A second dialog would stack on the first, each with a loop of its own.
  if (shell_.printing) return std::unexpected(std::string("a print dialog is already open"));
  shell_.printing = true;
  auto* job = new PrintJob{&shell_, adopt(webkit_print_operation_new(view_)), weak_from_this(),
                           std::move(on_failed)};
  g_signal_connect(job->operation.get(), "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(job->operation.get(), "finished", G_CALLBACK(on_print_finished), job);
  // The dialog runs its own loop; starting it from the main loop lets the caller (an IPC
  // command) answer first.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<PrintJob*>(data);
        auto window = job->window.lock();
        WebKitPrintOperationResponse response = WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL;
        if (window && window->window_) {
          window->print_dialog_open_ = true;
          response = webkit_print_operation_run_dialog(job->operation.get(), window->window_);
          window->print_dialog_open_ = false;
        } else {
          job->fail("the window closed before its print dialog opened");
        }
        job->shell->printing = false;
        job->dialog_done = true;
        // Only a print the user started has a job that finishes.
        if (response != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) job->job_done = true;
        PrintJob::end_if_done(job);
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
  return {};
}

// A print dialog belongs to its window: it goes when the window goes, cancelled, so that
// its loop ends and no dialog is left for a window that no longer exists.
void WebWindow::close_print_dialog() {
  if (!print_dialog_open_ || !window_) return;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    auto* toplevel = GTK_WINDOW(item->data);
    if (GTK_IS_DIALOG(toplevel) && gtk_window_get_transient_for(toplevel) == window_)
      gtk_dialog_response(GTK_DIALOG(toplevel), GTK_RESPONSE_CANCEL);
  }
  g_list_free(toplevels);
}

void WebWindow::cookies_for(
    std::string_view url,
    std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) {
  using Done = std::function<void(std::expected<std::vector<Cookie>, std::string>)>;
  WebKitCookieManager* manager = webkit_web_context_get_cookie_manager(shell_.web_context());
  auto* box = new Done(std::move(done));
  webkit_cookie_manager_get_cookies(
      manager, std::string(url).c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GErrorOut error;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                               error.out());
        if (error) {
          (*done)(std::unexpected(error.message()));
          return;
        }
        std::vector<Cookie> cookies;
        for (GList* item = list; item; item = item->next) {
          auto* cookie = static_cast<SoupCookie*>(item->data);
          cookies.push_back({to_string(soup_cookie_get_name(cookie)),
                             to_string(soup_cookie_get_value(cookie))});
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        try {
          (*done)(std::move(cookies));
        } catch (...) {
        }
      },
      box);
}

void WebWindow::dismantle() {
  if (!window_) return;
  close_print_dialog();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  GtkWidget* widget = GTK_WIDGET(window_);
  window_ = nullptr;
  view_ = nullptr;
  gtk_widget_destroy(widget);
}

SavedWindowState WebWindow::current_state() const {
  SavedWindowState state;
  state.width = normal_width_;
  state.height = normal_height_;
  state.x = normal_x_;
  state.y = normal_y_;
  if (window_ && (state.width <= 0 || state.height <= 0))
    gtk_window_get_size(window_, &state.width, &state.height);
  state.maximized = maximized_;
  state.fullscreen = fullscreen_;
  state.visible = visible();
  state.decorated = window_ ? gtk_window_get_decorated(window_) != FALSE : true;
  return state;
}

std::optional<SavedWindowState> WebWindow::state_to_save() const {
  GdkDisplay* display = window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
  const std::vector<Rect> areas = work_areas(display);
  return fit_saved_state(current_state(), areas, pointer_work_area(display, areas));
}

void WebWindow::toggle_fullscreen() {
  if (!window_) return;
  if (fullscreen_)
    gtk_window_unfullscreen(window_);
  else
    gtk_window_fullscreen(window_);
}

void WebWindow::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

}  // namespace mirvale::shell::gtk
