// The shell itself: the GtkApplication (single instance on the session bus), the one web
// context that all web views share, the windows by label, IPC dispatch, schemes and the
// desktop facilities.
#include "platform/gtk/gtk_shell.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "platform/gtk/shell_impl.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"
#include "platform/webext/ipc_wire.hpp"

namespace mirvale::shell::gtk {

namespace {

constexpr const char* app_scheme = "mvapp";

// A text as a GVariant string takes it: valid UTF-8 (kept as it is, not copied).
std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed.get();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One page call waiting for its answer. The answer may come from any thread; the WebKit
// reply goes out on the UI thread. An answer that never comes (the handler dropped the
// reply) still settles the page's promise when the last copy of the reply goes.
class PendingIpc {
 public:
  explicit PendingIpc(WebKitUserMessage* message) : message_(retain(message)) {}
  PendingIpc(const PendingIpc&) = delete;
  PendingIpc& operator=(const PendingIpc&) = delete;
  ~PendingIpc() {
    if (!answered_.exchange(true)) send(false, "the command was not answered");
    else if (message_) {
      // The reference goes on the UI thread, where WebKit's objects belong.
      auto* message = message_.release();
      process_bridge().post([message] { g_object_unref(message); });
    }
  }

  void answer(std::expected<std::string, std::string> result) {
    if (answered_.exchange(true)) return;
    if (result) send(true, std::move(*result));
    else send(false, std::move(result.error()));
  }

 private:
  void send(bool ok, std::string text) {
    auto* message = message_.release();
    if (!message) return;
    // An answer made on the UI thread (every synchronous command, and every refused call)
    // goes out at once: posting it would cost the page one more main-loop turn per call.
    // The thread that owns the default main context is the one WebKit's objects live on.
    if (g_main_context_is_owner(g_main_context_default())) {
      reply_now(message, ok, text);
      return;
    }
    process_bridge().post([message, ok, text = std::move(text)] { reply_now(message, ok, text); });
  }

  static void reply_now(WebKitUserMessage* message, bool ok, std::string_view text) {
    GVariant* parameters = ipc_wire::reply_parameters(ok, text);
    webkit_user_message_send_reply(message, webkit_user_message_new("mirvale.ipc.reply", parameters));
    g_object_unref(message);
  }

  GPtr<WebKitUserMessage> message_;
  std::atomic<bool> answered_{false};
};

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto stream = adopt(g_memory_input_stream_new());
  gint64 length = 0;
  auto add = [&](GBytes* bytes) {
    length += static_cast<gint64>(g_bytes_get_size(bytes));
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), bytes);
    g_bytes_unref(bytes);
  };
  auto body = std::make_unique<std::string>(std::move(response.body));
  add(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body.get()));
  body.release();
  // Shared pieces are read where they lie; each holds its owner until the stream lets go.
  for (SharedBytes& piece : response.shared_body) {
    auto owner = std::make_unique<std::shared_ptr<const void>>(std::move(piece.owner));
    add(g_bytes_new_with_free_func(
        piece.bytes.data(), piece.bytes.size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); }, owner.get()));
    owner.release();
  }
  auto reply = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (ascii_iequals(name, "content-type")) {
      // WebKit wants the bare MIME type here; the parameters stay in the header.
      std::string mime = value.substr(0, value.find(';'));
      while (!mime.empty() && mime.back() == ' ') mime.pop_back();
      webkit_uri_scheme_response_set_content_type(reply.get(), mime.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// A scheme request waiting for the program's responder, which may answer from any thread.
class PendingScheme {
 public:
  explicit PendingScheme(WebKitURISchemeRequest* request) : request_(retain(request)) {}
  PendingScheme(const PendingScheme&) = delete;
  PendingScheme& operator=(const PendingScheme&) = delete;
  ~PendingScheme() {
    if (!answered_.exchange(true)) respond(SchemeResponse{500, {}, {}});
    else if (request_) {
      auto* request = request_.release();
      process_bridge().post([request] { g_object_unref(request); });
    }
  }
  void answer(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    respond(std::move(response));
  }

 private:
  void respond(SchemeResponse response) {
    auto* request = request_.release();
    if (!request) return;
    process_bridge().post([request, response = std::move(response)]() mutable {
      finish_scheme_request(request, std::move(response));
      g_object_unref(request);
    });
  }
  GPtr<WebKitURISchemeRequest> request_;
  std::atomic<bool> answered_{false};
};

struct SchemeBinding {
  GtkShell* shell;
  std::size_t index;  // into ShellConfig::schemes
};

}  // namespace

// ---- UI bridge ----

void MainContextBridge::post(std::function<void()> job) {
  auto* box = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Exceptions never cross into GLib.
        }
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

MainContextBridge& process_bridge() {
  // Never destroyed: workers may post after the shell is gone.
  static auto* bridge = new MainContextBridge();
  return *bridge;
}

// ---- Shell ----

GtkShell::GtkShell(ShellConfig config) : config_(std::move(config)) {
  process_bridge();  // fixes the UI thread: the one that builds the shell
  app_ = gtk_application_new(config_.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(on_shutdown), this);
}

GtkShell::~GtkShell() {
  // The loop has ended; the windows go quietly, without events for a program that is done.
  auto windows = std::move(windows_);
  for (auto& [label, window] : windows) window->dismantle();
  stop_following_appearance();
  if (app_) {
    g_signal_handlers_disconnect_by_data(app_, this);
    g_object_unref(app_);
  }
}

std::expected<int, std::string> GtkShell::run(std::vector<std::string> argv) {
  // Docks, task switchers and compositors match windows to the desktop entry by the
  // program's name and class (X11 WM_CLASS, Wayland app_id): both are the application's
  // identifier. GDK would otherwise derive the class from the name with a capital first
  // letter.
  g_set_prgname(config_.app_id.c_str());
  // What people read: the accessibility tree and anything else that asks GLib for the
  // application's name gets the product's name, not the identifier.
  if (!config_.app_name.empty()) g_set_application_name(config_.app_name.c_str());
  // A second launch only hands its command line to the running instance. It learns that it
  // is one before anything else: it opens no display and starts none of the first
  // instance's work (the HTTP client, the runtime's threads), as a bare GtkApplication's
  // remote activation would.
  const bool second = another_instance_running();
  if (!second) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    display_opened();
  }
  // Registering answers whether another process holds the name; in this process it also
  // runs "startup", which builds the facilities.
  GErrorOut error;
  if (!g_application_register(G_APPLICATION(app_), nullptr, error.out()))
    return std::unexpected(error.message());
  // The instance that held the name ended in between: this process is the first one after
  // all, and GtkApplication's start-up has opened the display.
  if (second && !g_application_get_is_remote(G_APPLICATION(app_))) display_opened();
  if (startup_error_) return std::unexpected(*startup_error_);

  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // In a second process this hands the command line to the first one and returns its answer.
  int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size()), args.data());
  return status;
}

void GtkShell::display_opened() {
  gdk_set_program_class(config_.app_id.c_str());
  name_accessible_application();
  if (config_.on_display_open) config_.on_display_open();
}

// Asks the bus daemon whether a process holds the application's name: one round trip on a
// connection that registering needs anyway. Without a bus or an answer the start goes on as
// the first instance's, and registering decides as before.
bool GtkShell::another_instance_running() {
  GPtr<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  constexpr int timeout_ms = 5000;
  GVariant* owned = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", config_.app_id.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!owned) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  return has_owner != FALSE;
}

// Workaround: GTK 3's node of the application in the accessibility tree answers its name
// with the program's name, which is the identifier here (see run()), so screen readers
// would read "vn.mirvale.Mirvale". Its class is told to answer with GLib's application
// name instead, which is the product's name. GTK 4 no longer needs this.
void GtkShell::name_accessible_application() {
  if (config_.app_name.empty()) return;
  AtkObject* root = atk_get_root();
  if (!root) return;
  ATK_OBJECT_GET_CLASS(root)->get_name = [](AtkObject*) -> const gchar* { return g_get_application_name(); };
}

void GtkShell::on_startup(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The program ends only through Quit: closing every window leaves it running.
  g_application_hold(G_APPLICATION(shell->app_));

  // Facilities in the order of ShellConfig: single instance (done by registering), deep
  // link, opener, dialog, notification (the session bus), window state.
  GErrorOut bus_error;
  shell->session_bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_error.out()));
  shell->notification_watch_.start(shell->session_bus_.get());
  shell->state_file_ = WindowStateFile(shell->paths().config_dir / shell->config_.window_state_file);
  shell->install_default_icon();

  if (auto ok = shell->init_web_context(); !ok) {
    shell->startup_error_ = ok.error();
    return;
  }
  shell->add_menu_actions();
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               &shell->system_prefers_dark_, nullptr);
  shell->follow_appearance();
  g_idle_add(run_setup, shell);
}

// Every window of the program, dialogs included, shows the application's icon: task
// switchers and docks read it from the window.
void GtkShell::install_default_icon() {
  const auto& icon = config_.default_window_icon;
  constexpr std::uint32_t kLargest = 1024;
  if (!icon || icon->width == 0 || icon->height == 0 || icon->width > kLargest || icon->height > kLargest ||
      icon->rgba.size() != std::size_t{icon->width} * icon->height * 4)
    return;
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  icon_ = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                          static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
  g_bytes_unref(bytes);
  if (!icon_) return;
  GList* list = g_list_append(nullptr, icon_.get());
  gtk_window_set_default_icon_list(list);
  g_list_free(list);
}

gboolean GtkShell::run_setup(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->setup_ran_ = true;
  if (shell->config_.setup) {
    Status ok;
    try {
      ok = shell->config_.setup(*shell);
    } catch (const std::exception& e) {
      ok = std::unexpected(std::string(e.what()));
    }
    if (!ok) {
      // The program treats a failed setup as fatal.
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  if (shell->config_.on_run_event) shell->config_.on_run_event(*shell, RunEvent::Ready);
  return G_SOURCE_REMOVE;
}

void GtkShell::on_activate(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->config_.on_run_event) shell->config_.on_run_event(*shell, RunEvent::Reopen);
}

int GtkShell::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  auto links = shell->deep_links_in(args);
  // The process's own links are its launch URLs. A second launch's links that come before
  // the setup step has run join them: nothing listens for deep links yet, and setup hands
  // the launch URLs over once the program can take them, in the order they came.
  const bool deliver_now = shell->setup_ran_;
  if (!links.empty() && !deliver_now) {
    if (!shell->launch_urls_) shell->launch_urls_.emplace();
    shell->launch_urls_->insert(shell->launch_urls_->end(), links.begin(), links.end());
  }
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  try {
    if (shell->config_.on_second_instance)
      shell->config_.on_second_instance(*shell, args, to_string(cwd));
    if (!links.empty() && deliver_now) shell->emit("deep-link://new-url", nlohmann::json(links).dump());
  } catch (...) {
  }
  return 0;
}

void GtkShell::on_shutdown(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->save_window_state();
  if (shell->config_.on_run_event) shell->config_.on_run_event(*shell, RunEvent::Exit);
}

bool GtkShell::is_deep_link_scheme(std::string_view scheme) const {
  for (const auto& own : config_.deep_link_schemes)
    if (scheme == own) return true;
  return false;
}

std::vector<std::string> GtkShell::deep_links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto parsed = url::parse(args[i]);
    if (!parsed) continue;
    if (is_deep_link_scheme(parsed->scheme_view())) links.push_back(args[i]);
  }
  return links;
}

void GtkShell::listen(std::string event, std::function<void(const std::string&)> handler) {
  listeners_.emplace(std::move(event), std::move(handler));
}

void GtkShell::emit(const std::string& event, const std::string& payload) {
  auto [begin, end] = listeners_.equal_range(event);
  std::vector<std::function<void(const std::string&)>> handlers;
  for (auto it = begin; it != end; ++it) handlers.push_back(it->second);
  for (auto& handler : handlers) handler(payload);
}

// ---- Web context, schemes, IPC ----

Status GtkShell::init_web_context() {
  auto dir = find_web_extension_dir();
  if (!dir) return std::unexpected(std::string("the web extension mirvale-webext.so was not found beside the program"));
  std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / config_.app_id;
  std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / config_.app_id;
  auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                       "base-cache-directory", cache.c_str(), nullptr));
  context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  if (!context_) return std::unexpected(std::string("the web context could not be created"));
  cookie_dir_ = std::move(data);

  set_preferred_languages();

  auto* dir_text = g_strdup(dir->c_str());
  g_signal_connect_data(
      context_.get(), "initialize-web-extensions",
      G_CALLBACK(+[](WebKitWebContext* context, gpointer folder) {
        webkit_web_context_set_web_extensions_directory(context, static_cast<const gchar*>(folder));
      }),
      dir_text, [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
  g_signal_connect(context_.get(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     start_download(*static_cast<GtkShell*>(self), download);
                   }),
                   this);
  register_schemes();
  return {};
}

namespace {

// The program's own schemes serve the top document of a web view and what that document
// loads, nothing else: a frame of another page that asks for one of their pages is refused.
// A frame is told by the view's address: the engine makes a top-level navigation the view's
// address before it asks for the document, so a request of one of these schemes while the
// view shows a page of another scheme comes from inside that page.
bool for_own_top_document(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* scheme = webkit_uri_scheme_request_get_scheme(request);
  const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!scheme || !view_uri) return false;
  GCharPtr view_scheme(g_uri_parse_scheme(view_uri));
  return view_scheme && g_ascii_strcasecmp(view_scheme.get(), scheme) == 0;
}

SchemeResponse refused_scheme_response() {
  return SchemeResponse{403, {{"Content-Type", "text/plain; charset=utf-8"}}, "Forbidden"};
}

}  // namespace

// Pages and servers learn the user's languages (navigator.languages, Accept-Language) from
// the locale. The C and POSIX locales name no language, and WebKit would pass "C" on as if
// it were one; the program speaks Vietnamese, so that is what such a user is taken to read.
void GtkShell::set_preferred_languages() {
  std::vector<std::string> locales;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name)
    locales.emplace_back(*name);
  auto tags = text::language_tags(locales, "vi");
  std::vector<const gchar*> list;
  for (const auto& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context_.get(), list.data());
}

void GtkShell::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_web_context_register_uri_scheme(
      context_.get(), app_scheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        if (!for_own_top_document(request)) {
          finish_scheme_request(request, refused_scheme_response());
          return;
        }
        std::string path = to_string(webkit_uri_scheme_request_get_path(request));
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        std::optional<SchemeResponse> response;
        if (shell->config_.app_assets) {
          try {
            response = shell->config_.app_assets(path);
          } catch (...) {
            response.reset();
          }
        }
        if (!response) response = SchemeResponse{404, {{"Content-Type", "text/plain"}}, "Not Found"};
        finish_scheme_request(request, std::move(*response));
      },
      this, nullptr);
  // Application pages are a secure context and may fetch from their own scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);

  // A deep link followed inside a web view is handed to the program, never loaded. Served
  // here (empty), its navigation gets as far as the response, where the engine says
  // whether it is the top document's (see WebWindow::stop_deep_link).
  for (const auto& scheme : config_.deep_link_schemes) {
    webkit_web_context_register_uri_scheme(
        context_.get(), scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer) {
          finish_scheme_request(request, SchemeResponse{200, {{"Content-Type", "text/plain"}}, {}});
        },
        nullptr, nullptr);
  }

  for (std::size_t i = 0; i < config_.schemes.size(); ++i) {
    webkit_web_context_register_uri_scheme(
        context_.get(), config_.schemes[i].first.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* binding = static_cast<SchemeBinding*>(data);
          GtkShell& shell = *binding->shell;
          if (!for_own_top_document(request)) {
            finish_scheme_request(request, refused_scheme_response());
            return;
          }
          SchemeRequest scheme_request{to_string(webkit_uri_scheme_request_get_uri(request)),
                                       to_string(webkit_uri_scheme_request_get_path(request)), {}};
          if (auto window = shell.find(webkit_uri_scheme_request_get_web_view(request)))
            scheme_request.window_label = window->label();
          auto pending = std::make_shared<PendingScheme>(request);
          SchemeResponder responder = [pending](SchemeResponse response) {
            pending->answer(std::move(response));
          };
          try {
            shell.config_.schemes[binding->index].second(shell, std::move(scheme_request),
                                                          std::move(responder));
          } catch (...) {
          }
        },
        new SchemeBinding{this, i}, [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
  }
}

namespace {

// The call the grants let through, owned. A long argument text (a print document, up to
// 80 MiB) is read where the message holds it, which it does until the call is answered
// anyway; a copy would double it.
IpcCall owned_call(const IpcCallView& view, GVariant* args) {
  constexpr std::size_t kCopiedArgs = 64 * 1024;
  if (view.args_json.size() < kCopiedArgs) return IpcCall::copy_of(view);
  IpcCall call = IpcCall::copy_of(IpcCallView{view.command, {}, view.window_label, view.frame_url,
                                              view.frame_origin, view.top_level});
  call.args_owner = std::shared_ptr<const void>(
      g_variant_ref(args), [](const void* p) { g_variant_unref(static_cast<GVariant*>(const_cast<void*>(p))); });
  call.args_view = view.args_json;
  return call;
}

}  // namespace

void GtkShell::handle_ipc(WebWindow& window, WebKitUserMessage* message) {
  auto pending = std::make_shared<PendingIpc>(message);
  IpcReply reply = [pending](std::expected<std::string, std::string> result) {
    pending->answer(std::move(result));
  };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssssb)"))) {
    reply(std::unexpected(std::string("malformed IPC call")));
    return;
  }
  // Read member by member: g_variant_get would scan its format text at every call. The
  // texts stay in the message until the grants have let the call through: a refused call,
  // whatever the size of its name and arguments, is answered without a copy of either.
  struct Members {
    GVariant* at[5] = {};
    ~Members() {
      for (GVariant* member : at) g_variant_unref(member);
    }
  } members;
  for (gsize i = 0; i < 5; ++i) members.at[i] = g_variant_get_child_value(parameters, i);
  std::string_view texts[4];
  for (gsize i = 0; i < 4; ++i) {
    gsize length = 0;
    const gchar* text = g_variant_get_string(members.at[i], &length);
    texts[i] = std::string_view(text, length);
  }
  const IpcCallView view{texts[0], texts[1], window.label(), texts[2], texts[3],
                         g_variant_get_boolean(members.at[4]) != FALSE};
  try {
    if (config_.check_access) {
      if (auto allowed = config_.check_access(view); !allowed) {
        reply(std::unexpected(std::move(allowed.error())));
        return;
      }
    }
    if (!config_.invoke) {
      reply(std::unexpected("Command " + std::string(view.command) + " not found"));
      return;
    }
    config_.invoke(*this, owned_call(view, members.at[1]), std::move(reply));
  } catch (const std::exception& e) {
    pending->answer(std::unexpected(std::string(e.what())));
  }
}

// ---- Windows ----

Window* GtkShell::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> GtkShell::windows() {
  std::vector<Window*> all;
  for (auto& [label, window] : windows_) all.push_back(window.get());
  return all;
}

std::shared_ptr<WebWindow> GtkShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<WebWindow> GtkShell::find(WebKitWebView* view) const {
  for (const auto& [label, window] : windows_)
    if (window->web_view() == view) return window;
  return nullptr;
}

WebWindow* GtkShell::focused_window() const {
  for (const auto& [label, window] : windows_)
    if (window->alive() && gtk_window_is_active(window->gtk_window())) return window.get();
  GtkWindow* active = gtk_application_get_active_window(app_);
  for (const auto& [label, window] : windows_)
    if (window->alive() && window->gtk_window() == active) return window.get();
  return nullptr;
}

std::size_t GtkShell::open_popups_of(const WebWindow& opener) const {
  std::size_t count = 0;
  for (const auto& [label, window] : windows_)
    if (window->alive() && window->opener().get() == &opener) ++count;
  return count;
}

std::expected<Window*, std::string> GtkShell::build_window(WindowOptions options) {
  if (!process_bridge().on_ui_thread())
    return std::unexpected(std::string("windows are built on the UI thread"));
  if (!context_) return std::unexpected(std::string("the shell is not running"));
  if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (windows_.contains(options.label))
    return std::unexpected("a window labelled \"" + options.label + "\" already exists");
  std::optional<SavedWindowState> saved;
  if (config_.window_state_filter && config_.window_state_filter(options.label)) {
    auto states = state_file_.load();
    if (auto it = states.find(options.label); it != states.end()) saved = it->second;
  }
  std::string label = options.label;
  auto window = std::make_shared<WebWindow>(*this, std::move(options));
  windows_.emplace(label, window);
  if (auto built = window->build(saved); !built) {
    windows_.erase(label);
    return std::unexpected(built.error());
  }
  keep_cookies_on_disk();
  return window.get();
}

// Signed-in users stay signed in: cookies go to disk, not only to memory. Set before any
// window, the storage would start WebKit's network process on this thread ahead of the
// first page's load; after the first window's load has started that process, it is one
// message. No page can reach the cookies before it: a web process gets its connection to
// the network process through this thread, which asks for it on the same ordered channel
// after this message.
void GtkShell::keep_cookies_on_disk() {
  if (cookie_dir_.empty()) return;
  std::filesystem::path dir = std::exchange(cookie_dir_, {});
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_.get()),
                                               (dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

void GtkShell::window_event(WebWindow& window, WindowEvent& event) {
  if (!config_.on_window_event) return;
  try {
    config_.on_window_event(*this, window, event);
  } catch (...) {
  }
}

void GtkShell::forget_window(WebWindow& window) {
  auto it = windows_.find(window.label());
  if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
}

// WebKitGTK 2.50 has no colour scheme per web view: pages follow GTK's dark-theme
// preference, which is one setting of the whole application. A forced theme therefore
// applies to every window; "follow the system" takes the desktop's appearance from the
// Settings portal, and without one the preference GTK had at start.
void GtkShell::apply_theme(std::optional<Theme> theme) {
  forced_theme_ = theme;
  show_theme();
}

bool GtkShell::dark_style() const {
  return forced_theme_ ? (*forced_theme_ == Theme::Dark) : portal_dark_.value_or(system_prefers_dark_ != FALSE);
}

void GtkShell::show_theme() {
  gboolean dark = dark_style() ? TRUE : FALSE;
  gboolean now = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &now, nullptr);
  if (now != dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  for (const auto& [label, window] : windows_) paint_background(window->web_view());
}

// A web view shows its background until its page paints: the boot page's, in the style of
// the moment, so that a new window shows no grey or white before the page.
void GtkShell::paint_background(WebKitWebView* view) const {
  const auto& colour = dark_style() ? config_.page_background_dark : config_.page_background_light;
  if (!view || !colour) return;
  const GdkRGBA rgba{colour->r / 255.0, colour->g / 255.0, colour->b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &rgba);
}

// ---- The desktop's appearance (Settings portal) ----
//
// GTK 3 does not read the desktop's colour scheme (GNOME's "prefer-dark" style, say); the
// Settings portal publishes it as org.freedesktop.appearance color-scheme: 1 dark, 2 light,
// 0 no preference. It is read without waiting, so start-up never hangs on a slow or
// missing portal, and followed through SettingChanged while the program runs.

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";

// Read wraps the value in one variant more than ReadOne; either way the number sits
// inside some variants.
std::optional<bool> dark_from_color_scheme(GVariant* value) {
  GVariant* inner = value ? g_variant_ref(value) : nullptr;
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  if (!inner) return std::nullopt;
  std::optional<bool> dark;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    // 0 (no preference) and values unknown today leave GTK's own default.
    const guint32 scheme = g_variant_get_uint32(inner);
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  g_variant_unref(inner);
  return dark;
}

}  // namespace

void GtkShell::follow_appearance() {
  if (!session_bus_) return;
  appearance_cancel_ = adopt(g_cancellable_new());
  // Subscribed before the first read, so that no change falls between the two.
  appearance_signal_ = g_dbus_connection_signal_subscribe(
      session_bus_.get(), portal_name, settings_interface, "SettingChanged", portal_path,
      appearance_namespace, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        if (g_strcmp0(ns, appearance_namespace) == 0 && g_strcmp0(key, color_scheme_key) == 0)
          static_cast<GtkShell*>(self)->appearance_changed(dark_from_color_scheme(value));
        g_variant_unref(value);
      },
      this, nullptr);
  read_appearance("ReadOne");
}

void GtkShell::read_appearance(const char* method) {
  struct Read {
    GtkShell* shell;
    bool read_one;
  };
  g_dbus_connection_call(
      session_bus_.get(), portal_name, portal_path, settings_interface, method,
      g_variant_new("(ss)", appearance_namespace, color_scheme_key), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, appearance_cancel_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        GErrorOut error;
        GVariant* answer =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        // Cancelled: the shell is gone.
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        if (!answer) {
          // Portals older than ReadOne answer only Read. Without a portal (or the key) GTK's
          // own default stays.
          if (read->read_one) read->shell->read_appearance("Read");
          return;
        }
        GVariant* value = g_variant_get_child_value(answer, 0);
        read->shell->appearance_changed(dark_from_color_scheme(value));
        g_variant_unref(value);
        g_variant_unref(answer);
      },
      new Read{this, g_strcmp0(method, "ReadOne") == 0});
}

void GtkShell::appearance_changed(std::optional<bool> dark) {
  portal_dark_ = dark;
  show_theme();
}

void GtkShell::stop_following_appearance() {
  if (appearance_cancel_) g_cancellable_cancel(appearance_cancel_.get());
  if (appearance_signal_ && session_bus_)
    g_dbus_connection_signal_unsubscribe(session_bus_.get(), appearance_signal_);
  appearance_signal_ = 0;
}

void GtkShell::save_window_state() {
  if (state_saved_ || !config_.window_state_filter) return;
  auto states = state_file_.load();
  bool any = false;
  for (const auto& [label, window] : windows_) {
    if (!window->alive() || !config_.window_state_filter(label)) continue;
    if (auto state = window->state_to_save())
      states[label] = *state;
    else
      states.erase(label);
    any = true;
  }
  if (!any) return;
  state_saved_ = true;
  if (auto error = state_file_.save(states))
    std::fprintf(stderr, "window state not saved: %s\n", error->c_str());
}

// ---- Facilities ----

Paths GtkShell::paths() {
  Paths paths;
  paths.config_dir = std::filesystem::path(g_get_user_config_dir()) / config_.app_id;
  if (const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    paths.download_dir = std::filesystem::path(downloads);
  if (const gchar* home = g_get_home_dir(); home && *home) paths.home_dir = std::filesystem::path(home);
  return paths;
}

Status GtkShell::open_default(std::string_view uri) {
  GErrorOut error;
  if (!g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, error.out()))
    return std::unexpected(error.message());
  return {};
}

Status GtkShell::reveal(const std::filesystem::path& file) {
  GCharPtr uri(g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, nullptr));
  if (!uri) return std::unexpected("not a local file: " + file.string());
  auto folder = std::filesystem::absolute(file).parent_path();
  auto open_folder = [folder] {
    GCharPtr folder_uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    if (folder_uri) g_app_info_launch_default_for_uri(folder_uri.get(), nullptr, nullptr);
  };
  if (!session_bus_) {
    open_folder();
    return {};
  }
  const gchar* uris[] = {uri.get(), nullptr};
  auto* fallback = new std::function<void()>(open_folder);
  g_dbus_connection_call(
      session_bus_.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> fallback(static_cast<std::function<void()>*>(data));
        GErrorOut error;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        if (answer) g_variant_unref(answer);
        // No file manager answers on the bus: show the folder instead.
        if (error) (*fallback)();
      },
      fallback);
  return {};
}

void GtkShell::pick_folder(Window* parent, std::string title, std::filesystem::path start,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  GtkWindow* transient = nullptr;
  if (auto* window = dynamic_cast<WebWindow*>(parent); window && window->alive())
    transient = window->gtk_window();
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), transient, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
          if (name) chosen = std::filesystem::path(name.get());
        }
        auto done = std::move(*static_cast<Done*>(data));
        g_object_unref(dialog);
        try {
          done(std::move(chosen));
        } catch (...) {
        }
      }),
      new Done(std::move(done)), [](gpointer p, GClosure*) { delete static_cast<Done*>(p); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Status GtkShell::notify(std::string title, std::string body) {
  if (!session_bus_) return std::unexpected(std::string("no session bus"));
  // Known from the bus's signals, so that a slow or stuck bus holds no window up. Before
  // the bus's first answer (just after start) the notification is sent: the call waits for
  // nothing either way.
  if (notification_watch_.can_show() == false) {
    notification_watch_.refresh();
    return std::unexpected(std::string("no notification service on the session bus"));
  }
  title = valid_utf8(std::move(title));
  body = valid_utf8(std::move(body));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The desktop entry lets the desktop show the program's name and icon beside the
  // notification and group it with the program's others.
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(config_.app_id.c_str()));
  g_dbus_connection_call(session_bus_.get(), "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Mirvale", 0u, config_.app_id.c_str(), title.c_str(), body.c_str(),
                                       &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return {};
}

Status GtkShell::set_badge(std::optional<std::int64_t> count) {
  if (!session_bus_) return std::unexpected(std::string("no session bus"));
  std::string app_uri = "application://" + config_.app_id + ".desktop";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  std::string object_path = "/" + config_.app_id;
  for (auto& c : object_path)
    if (c == '.' || c == '-') c = '/';
  if (!g_variant_is_object_path(object_path.c_str())) object_path = "/";
  GErrorOut error;
  if (!g_dbus_connection_emit_signal(session_bus_.get(), nullptr, object_path.c_str(),
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", app_uri.c_str(), &properties), error.out()))
    return std::unexpected(error.message());
  return {};
}

std::string GtkShell::webview_version() {
  // The engine's version cannot change while the program runs.
  static const std::string version = std::to_string(webkit_get_major_version()) + "." +
                                     std::to_string(webkit_get_minor_version()) + "." +
                                     std::to_string(webkit_get_micro_version());
  return version;
}

void GtkShell::quit() {
  if (config_.on_run_event) config_.on_run_event(*this, RunEvent::ExitRequested);
  save_window_state();
  g_application_quit(G_APPLICATION(app_));
}

// ---- Entry ----

void connect_session_bus() {
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        if (GDBusConnection* bus = g_bus_get_finish(result, nullptr)) g_object_unref(bus);
      },
      nullptr);
}

void show_fatal_error(const std::string& title, const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  const std::string text = valid_utf8(message);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), valid_utf8(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

std::expected<int, std::string> run(ShellConfig config, std::vector<std::string> args) {
  if (!g_application_id_is_valid(config.app_id.c_str()))
    return std::unexpected("not a valid application id: " + config.app_id);
  auto shell = std::make_unique<GtkShell>(std::move(config));
  return shell->run(std::move(args));
}

}  // namespace mirvale::shell::gtk
