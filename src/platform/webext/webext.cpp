// The web-process extension. It gives every frame's window a native function that carries a
// page's IPC call to the UI process as a WebKit user message, together with the URL of the
// document that made the call: the web process knows it and the page cannot change it. The
// wrapper script of the UI side (window.__MVN_IPC__) turns the function into promises.
//
// Message "mirvale.ipc", parameters (command, JSON text of the arguments, document URL,
// document origin, top document); the reply's parameters are (success, JSON text of the
// value or the error text).
//
// The origin is the engine's: a sandboxed document keeps its URL but has an opaque origin
// ("null"), which the URL cannot show. "Top document" says whether the frame is its web
// view's main frame, which the program's own pages must be to hold a grant.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ipc_wire.hpp"

namespace {

constexpr const char* native_name = "__mvn_ipc_native__";

// No command's name is longer than a few bytes, so a longer one is refused whatever follows
// its start, and the refusal names only its first 64 characters (at most 256 bytes) and
// then "…". Sending the first kilobyte gives the page the same answer as sending the whole
// name would, without carrying a page's name of any size to the UI process.
constexpr std::size_t kMaxSentCommandBytes = 1024;

// What the native function of one window object knows: the frame it was made for, and
// once the first call has read them, the URL and origin of the document behind that window
// object.
struct FrameBinding {
  GWeakRef frame;
  GWeakRef page;
  // Which of the frame's window objects this binding was made for (see frame_generation).
  guint64 generation = 0;
  // A frame is its page's main frame for all its life.
  bool main_frame = false;
  // The document's URL and origin as read at its first call (owned; null until then).
  // Within one window object the URL's path may change (history.pushState, document.open
  // from the same origin) but never its scheme, host or port, nor the document's origin,
  // which are all the UI process checks the call against.
  char* url = nullptr;
  char* origin = nullptr;
};

// Every window-object-cleared of a frame gives it a new generation, kept on the frame. A
// binding whose generation is no longer its frame's belongs to a window object the frame has
// since replaced; such a binding never uses or fills its cached URL.
constexpr const char* generation_key = "mirvale-ipc-generation";
guint64 next_generation = 0;  // the web process's main thread only

guint64 frame_generation(WebKitFrame* frame) {
  auto* stored = static_cast<guint64*>(g_object_get_data(G_OBJECT(frame), generation_key));
  return stored ? *stored : 0;
}

void set_frame_generation(WebKitFrame* frame, guint64 generation) {
  g_object_set_data_full(G_OBJECT(frame), generation_key, new guint64(generation),
                         [](gpointer p) { delete static_cast<guint64*>(p); });
}

struct PendingCall {
  JSCValue* callback;  // owned
};

void answer(JSCValue* callback, bool ok, const char* text) {
  JSCValue* result = jsc_value_function_call(callback, G_TYPE_BOOLEAN, ok ? TRUE : FALSE,
                                             G_TYPE_STRING, text, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    answer(call->callback, false, error && error->message ? error->message : "no reply");
    if (error) g_error_free(error);
  } else {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
      // Read member by member: g_variant_get would scan its format text at every reply.
      GVariant* ok = g_variant_get_child_value(parameters, 0);
      GVariant* text = g_variant_get_child_value(parameters, 1);
      answer(call->callback, g_variant_get_boolean(ok), g_variant_get_string(text, nullptr));
      g_variant_unref(ok);
      g_variant_unref(text);
    } else {
      answer(call->callback, false, "malformed reply");
    }
    g_object_unref(reply);
  }
  g_object_unref(call->callback);
  delete call;
}

void reject_now(JSCValue* callback, const char* text) { answer(callback, false, text); }

// The URL and the origin of the document the frame shows. webkit_frame_get_uri() is not the
// URL: after a navigation that the UI process turned into a download it answers the
// download's URL while the old document stays, which would let a page pick the URL its calls
// come from. Both are read in a script world of the extension's own, where page script
// cannot replace the getters; self.origin there is the document's security origin.
struct DocumentIdentity {
  char* url = nullptr;     // owned
  char* origin = nullptr;  // owned
};

DocumentIdentity read_document(WebKitFrame* frame) {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("mirvale-ipc");
  DocumentIdentity identity;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return identity;
  // A serialised URL holds no line feed, nor does an origin, so one evaluation reads both.
  JSCValue* value = jsc_context_evaluate(context, "document.URL + '\\n' + self.origin", -1);
  char* both = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  if (value) g_object_unref(value);
  g_object_unref(context);
  if (!both) return identity;
  if (const char* cut = std::strchr(both, '\n')) {
    identity.url = g_strndup(both, static_cast<gsize>(cut - both));
    identity.origin = g_strdup(cut + 1);
  }
  g_free(both);
  return identity;
}

// The native function: (command, args JSON text, callback(ok, text)).
void native_send(GPtrArray* arguments, gpointer data) {
  auto* binding = static_cast<FrameBinding*>(data);
  if (arguments->len < 3) return;
  auto* command = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
  auto* args = static_cast<JSCValue*>(g_ptr_array_index(arguments, 1));
  auto* callback = static_cast<JSCValue*>(g_ptr_array_index(arguments, 2));
  if (!jsc_value_is_function(callback)) return;
  if (!jsc_value_is_string(command) || !jsc_value_is_string(args)) {
    reject_now(callback, "invalid IPC call");
    return;
  }
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
  if (!frame || !page) {
    if (frame) g_object_unref(frame);
    if (page) g_object_unref(page);
    reject_now(callback, "the calling frame is gone");
    return;
  }
  // Reading the document means evaluating a script; one read per document is enough. An
  // "about:" URL is not kept: a document.open() from the parent turns an about:blank frame's
  // URL into the parent's, which is not the same origin as "about:blank".
  const bool current_binding = binding->generation == frame_generation(frame);
  const char* uri = current_binding ? binding->url : nullptr;
  const char* origin = current_binding ? binding->origin : nullptr;
  // A function kept from an earlier document of this frame must not speak for the one the
  // frame shows now: the frame's current window must be the function's own. A binding that
  // has read its document speaks only for that document, and the frame has shown no other
  // window object since (its generation is still the binding's), so the check is needed only
  // where the document is read, at the first call.
  if (!uri || !origin) {
    JSCContext* current = jsc_context_get_current();
    JSCContext* frame_context =
        webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
    const bool same_document = current && current == frame_context;
    if (frame_context) g_object_unref(frame_context);
    if (!same_document) {
      g_object_unref(frame);
      g_object_unref(page);
      reject_now(callback, "the calling document is gone");
      return;
    }
  }
  DocumentIdentity fresh;
  if (!uri || !origin) {
    fresh = read_document(frame);
    uri = fresh.url;
    origin = fresh.origin;
    if (fresh.url && fresh.origin && current_binding && !g_str_has_prefix(fresh.url, "about:")) {
      binding->url = std::exchange(fresh.url, nullptr);
      binding->origin = std::exchange(fresh.origin, nullptr);
    }
  }
  // The command's whole text, NULs included: the message repairs a NUL into U+FFFD, so that
  // "settings_get\0evil" stays a name of no command instead of being cut into one.
  GBytes* command_bytes = jsc_value_to_string_as_bytes(command);
  gsize command_size = 0;
  const char* command_data =
      command_bytes ? static_cast<const char*>(g_bytes_get_data(command_bytes, &command_size)) : nullptr;
  const std::string_view command_text =
      command_data ? std::string_view(command_data, std::min<gsize>(command_size, kMaxSentCommandBytes)) : "";
  // The arguments are JSON text made by JSON.stringify, which writes a NUL as "\u0000"; they
  // may be tens of megabytes (a print document), so they are copied only into the message.
  char* args_text = jsc_value_to_string(args);
  GVariant* parameters = mirvale::ipc_wire::call_parameters(
      command_text, args_text ? args_text : "null", uri ? uri : "", origin ? origin : "null", binding->main_frame);
  if (command_bytes) g_bytes_unref(command_bytes);
  g_free(args_text);
  g_free(fresh.url);
  g_free(fresh.origin);
  WebKitUserMessage* message = webkit_user_message_new("mirvale.ipc", parameters);
  auto* call = new PendingCall{static_cast<JSCValue*>(g_object_ref(callback))};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
  g_object_unref(frame);
  g_object_unref(page);
}

void free_binding(gpointer data) {
  auto* binding = static_cast<FrameBinding*>(data);
  g_weak_ref_clear(&binding->frame);
  g_weak_ref_clear(&binding->page);
  g_free(binding->url);
  g_free(binding->origin);
  delete binding;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  auto* binding = new FrameBinding;
  g_weak_ref_init(&binding->frame, frame);
  g_weak_ref_init(&binding->page, page);
  binding->generation = ++next_generation;
  binding->main_frame = webkit_frame_is_main_frame(frame);
  set_frame_generation(frame, binding->generation);
  JSCValue* function = jsc_value_new_function_variadic(context, native_name, G_CALLBACK(native_send),
                                                       binding, free_binding, G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, native_name, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
