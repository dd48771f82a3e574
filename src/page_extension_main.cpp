// The window host's code inside WebKit's web process: a command's answer of bytes arrives as a
// sealed memory file, which is copied once into a Uint8Array of the program's page instead of
// crossing as text to be decoded. Pages of other origins get nothing.
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "platform/linux/window/sealed_bytes.hpp"
#include "window_host/page_messages.hpp"

namespace {
using namespace platform::linux_impl;

constexpr std::string_view kAppPrefix = "app://localhost/";

bool is_app_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  return uri && std::string_view(uri).substr(0, kAppPrefix.size()) == kAppPrefix;
}

// Dispatched in the page's own world, where the bridge waits for the ticket its reply named.
void deliver(WebKitWebPage* page, guint64 ticket, int fd) {
  auto mapped = map_sealed_bytes(fd);
  if (!mapped) return;
  // Deprecated for frames in other processes; the program's page has none.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* ctx = webkit_frame_get_js_context(frame);
  // One copy into memory of the page's own: JavaScriptCore keeps an array's bytes in its cage
  // and refuses to wrap memory from elsewhere.
  JSCValue* bytes = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, mapped->size);
  gsize length = 0;
  if (void* into = jsc_value_typed_array_get_data(bytes, &length); into && length == mapped->size)
    std::memcpy(into, mapped->data, mapped->size);
  unmap_bytes(*mapped);
  const std::string script = "(ticket, bytes) => window.dispatchEvent(new CustomEvent('" +
                             std::string(kPageBytesEvent) + "', { detail: { ticket, bytes } }))";
  JSCValue* fn = jsc_context_evaluate(ctx, script.c_str(), -1);
  JSCValue* r =
      jsc_value_function_call(fn, G_TYPE_DOUBLE, static_cast<double>(ticket), JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(fn);
  g_object_unref(bytes);
  g_object_unref(ctx);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kPageBytesMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(t)")) || !fds || g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  guint64 ticket = 0;
  g_variant_get(params, "(t)", &ticket);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return TRUE;
  if (is_app_page(page)) deliver(page, ticket, fd);
  g_close(fd, nullptr);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kPageReadyMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
