/* The baseline for the start-up and IPC benchmarks: the smallest WebKitGTK program that
 * shows a page from its own scheme and answers page calls over WebKit user messages.
 *
 *   minimal_webkit PAGE_DIR ORIGIN [WIDTH HEIGHT]
 *
 * It serves the files of PAGE_DIR under mvmin://localhost/ and opens index.html in a
 * WIDTH x HEIGHT window. Its web extension (minimal_ext.c) gives pages a native function
 * that a script injected at document start wraps into window.__MVN_IPC__.invoke(name, args),
 * so the program's own boot page runs here unchanged. The UI process answers at once:
 * "check_server" fetches ORIGIN/desktop/version.json first, "boot_target" answers
 * ORIGIN/desktop/, "info" and "settings_get" fixed objects (or the texts in
 * MINIMAL_WEBKIT_INFO and MINIMAL_WEBKIT_SETTINGS), anything else a refusal.
 *
 * With MINIMAL_WEBKIT_REGISTER=1 it also registers as a single instance before its window,
 * as the program must: a GtkApplication on the session bus, the connection started before
 * GTK opens the display. That is for diagnosis: the benchmarks' baseline does not. */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

#ifndef MINIMAL_EXT_DIR
#error "MINIMAL_EXT_DIR must name the folder of the baseline's web extension"
#endif

static const char wrapper_script[] =
    "(function () {"
    "  var send = window.__mvmin_native__;"
    "  if (typeof send !== 'function') return;"
    "  window.__MVN_IPC__ = { invoke: function (name, args) {"
    "    return new Promise(function (resolve, reject) {"
    "      send(String(name), JSON.stringify(args === undefined ? {} : args), function (ok, text) {"
    "        if (ok) resolve(JSON.parse(text)); else reject(text);"
    "      });"
    "    });"
    "  } };"
    "})();";

/* The page gets the same kind of answer from both programs, so that its own work on the
 * answer (parsing it, or a rejection thrown into the awaiting code) is the same on both
 * sides and only the way there and back differs: "info" and "settings_get" answer objects of
 * the program's answers' size, and a command the program does not know is refused with the
 * program's text for it. The IPC driver passes the program's own answers to "info" and
 * "settings_get" in MINIMAL_WEBKIT_INFO and MINIMAL_WEBKIT_SETTINGS, so that both pages take
 * in the very same texts (which name a folder in Vietnamese letters, "Tải về"). */

/* About the size of the program's own answer to "info". */
static const char *info_answer =
    "{\"app\":\"2.0.0\",\"arch\":\"x86_64\",\"dl_dir\":\"/home/user/Downloads/Mirvale\","
    "\"engine\":\"webkitgtk\",\"ext_login\":true,\"os\":\"linux\",\"os_name\":\"Linux\","
    "\"webview\":\"2.50.0\"}";

/* About the size of the program's own answer to "settings_get". */
static const char *settings_answer = "{\"dl_dir\":\"/home/user/Downloads/Mirvale\",\"theme\":\"auto\"}";

static const char *page_dir;
static const char *origin;
static SoupSession *session;

static void reply(WebKitUserMessage *message, gboolean ok, const char *text)
{
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new("minimal.reply", g_variant_new("(bs)", ok, text)));
}

/* A reply's text must be UTF-8; anything else keeps the fixed answer. */
static const char *answer_from_env(const char *name, const char *fallback)
{
    const char *text = g_getenv(name);
    return text && *text && g_utf8_validate(text, -1, NULL) ? text : fallback;
}

static void on_version(GObject *source, GAsyncResult *result, gpointer data)
{
    WebKitUserMessage *message = data;
    GError *error = NULL;
    GBytes *body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
    if (body) {
        SoupMessage *request = soup_session_get_async_result_message(SOUP_SESSION(source), result);
        gboolean ok = request && soup_message_get_status(request) == SOUP_STATUS_OK;
        reply(message, ok, ok ? "null" : "the server check failed");
        g_bytes_unref(body);
    } else {
        reply(message, FALSE, error ? error->message : "the server check failed");
    }
    g_clear_error(&error);
    g_object_unref(message);
}

static gboolean on_user_message(WebKitWebView *view, WebKitUserMessage *message, gpointer unused)
{
    (void)view;
    (void)unused;
    if (strcmp(webkit_user_message_get_name(message), "minimal.call") != 0)
        return FALSE;
    GVariant *parameters = webkit_user_message_get_parameters(message);
    const char *name = "";
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        g_variant_get(parameters, "(&s&s)", &name, NULL);
    if (strcmp(name, "info") == 0) {
        reply(message, TRUE, info_answer);
    } else if (strcmp(name, "boot_target") == 0) {
        char *target = g_strdup_printf("\"%s/desktop/\"", origin);
        reply(message, TRUE, target);
        g_free(target);
    } else if (strcmp(name, "check_server") == 0) {
        if (!session)
            session = soup_session_new();
        char *url = g_strdup_printf("%s/desktop/version.json", origin);
        SoupMessage *request = soup_message_new("GET", url);
        g_free(url);
        soup_session_send_and_read_async(session, request, G_PRIORITY_DEFAULT, NULL, on_version,
                                         g_object_ref(message));
        g_object_unref(request);
    } else if (strcmp(name, "settings_get") == 0) {
        reply(message, TRUE, settings_answer);
    } else {
        char *refused = g_strdup_printf("Command %s not allowed by ACL", name);
        reply(message, FALSE, refused);
        g_free(refused);
    }
    return TRUE;
}

static void on_scheme_request(WebKitURISchemeRequest *request, gpointer unused)
{
    (void)unused;
    const char *path = webkit_uri_scheme_request_get_path(request);
    while (path && *path == '/')
        path++;
    if (!path || !*path || strstr(path, "..")) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    char *file = g_build_filename(page_dir, path, NULL);
    char *contents = NULL;
    gsize length = 0;
    if (!g_file_get_contents(file, &contents, &length, NULL)) {
        g_free(file);
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    g_free(file);
    const char *type = g_str_has_suffix(path, ".svg") ? "image/svg+xml"
                       : g_str_has_suffix(path, ".js") ? "text/javascript"
                                                        : "text/html";
    GInputStream *stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type);
    g_object_unref(stream);
}

static void on_bus(GObject *source, GAsyncResult *result, gpointer unused)
{
    (void)source;
    (void)unused;
    GDBusConnection *bus = g_bus_get_finish(result, NULL);
    if (bus)
        g_object_unref(bus);
}

static void on_initialize_web_extensions(WebKitWebContext *context, gpointer unused)
{
    (void)unused;
    webkit_web_context_set_web_extensions_directory(context, MINIMAL_EXT_DIR);
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 5) {
        g_printerr("usage: %s PAGE_DIR ORIGIN [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    page_dir = argv[1];
    info_answer = answer_from_env("MINIMAL_WEBKIT_INFO", info_answer);
    settings_answer = answer_from_env("MINIMAL_WEBKIT_SETTINGS", settings_answer);
    origin = argv[2];
    int width = argc == 5 ? atoi(argv[3]) : 800;
    int height = argc == 5 ? atoi(argv[4]) : 600;
    const char *reg = getenv("MINIMAL_WEBKIT_REGISTER");
    gboolean register_app = reg != NULL && strcmp(reg, "1") == 0;
    if (register_app)
        g_bus_get(G_BUS_TYPE_SESSION, NULL, on_bus, NULL);
    gtk_init(&argc, &argv);
    GtkApplication *app = NULL;
    if (register_app) {
        GError *error = NULL;
        app = gtk_application_new("vn.mirvale.bench.MinimalWebkit", G_APPLICATION_DEFAULT_FLAGS);
        if (!g_application_register(G_APPLICATION(app), NULL, &error)) {
            g_printerr("cannot register: %s\n", error->message);
            g_error_free(error);
            return 1;
        }
        if (g_application_get_is_remote(G_APPLICATION(app))) {
            g_printerr("another baseline holds the name\n");
            return 1;
        }
    }

    WebKitWebContext *context = webkit_web_context_get_default();
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions), NULL);
    webkit_web_context_register_uri_scheme(context, "mvmin", on_scheme_request, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "mvmin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "mvmin");

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    WebKitUserScript *script =
        webkit_user_script_new(wrapper_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, NULL));
    g_object_unref(content);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), NULL);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "mvmin://localhost/index.html");
    gtk_main();
    if (session)
        g_object_unref(session);
    if (app)
        g_object_unref(app);
    return 0;
}
