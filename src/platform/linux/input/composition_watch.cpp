#include "platform/linux/input/composition_watch.hpp"

#include <gio/gio.h>
#include <ibus.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/input/compositions.hpp"
#include "platform/linux/input/ibus_watch.hpp"

namespace platform::linux_impl {

namespace {

constexpr int kCallWaitMs = 2000;

struct State {
  std::mutex m;
  Compositions compositions;
};

State& state() {
  static auto* s = new State;  // never destroyed: GDBus's thread may still hand it messages at exit
  return *s;
}

// Whether an IBusText (its type name, attachments, then the text) holds any text.
bool has_text(GVariant* text) {
  if (!g_variant_is_of_type(text, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(text) < 3) return false;
  GVariant* s = g_variant_get_child_value(text, 2);
  const bool out = g_variant_is_of_type(s, G_VARIANT_TYPE_STRING) && *g_variant_get_string(s, nullptr) != '\0';
  g_variant_unref(s);
  return out;
}

// Hands `take` the message's input context (its path) and body with the compositions locked.
template <class Take>
void with_context(GDBusMessage* msg, Take take) {
  const char* path = g_dbus_message_get_path(msg);
  if (!path) return;
  std::lock_guard l(state().m);
  take(state().compositions, std::string(path), g_dbus_message_get_body(msg));
}

// The engine's signal to the daemon, which always names the mode.
void engine_update(GDBusMessage* msg) {
  with_context(msg, [](Compositions& c, const std::string&, GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(vubu)"))) return;
    guint32 mode = 0;
    g_variant_get_child(body, 3, "u", &mode);
    c.engine_update(mode);
  });
}

void update_with_mode(GDBusMessage* msg) {
  with_context(msg, [](Compositions& c, const std::string& context, GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(vubu)"))) return;
    GVariant* text = nullptr;
    guint32 cursor = 0, mode = 0;
    gboolean visible = FALSE;
    g_variant_get(body, "(vubu)", &text, &cursor, &visible, &mode);
    c.update(context, has_text(text), visible, mode);
    g_variant_unref(text);
  });
}

void update(GDBusMessage* msg) {
  with_context(msg, [](Compositions& c, const std::string& context, GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(vub)"))) return;
    GVariant* text = nullptr;
    guint32 cursor = 0;
    gboolean visible = FALSE;
    g_variant_get(body, "(vub)", &text, &cursor, &visible);
    c.update(context, has_text(text), visible, std::nullopt);
    g_variant_unref(text);
  });
}

void shown(GDBusMessage* msg) {
  with_context(msg, [](Compositions& c, const std::string& context, GVariant*) { c.show(context, true); });
}

void hidden(GDBusMessage* msg) {
  with_context(msg, [](Compositions& c, const std::string& context, GVariant*) { c.show(context, false); });
}

// The client's call that ends its preedit.
void ended(GDBusMessage* msg) {
  with_context(msg, [](Compositions& c, const std::string& context, GVariant*) { c.ended(context); });
}

void restart() {
  std::lock_guard l(state().m);
  state().compositions = Compositions();
}

// The daemon's messages to clients and the clients' calls that end a preedit.
constexpr IBusRoute kRoutes[] = {
    {G_DBUS_MESSAGE_TYPE_SIGNAL, IBUS_INTERFACE_ENGINE, "UpdatePreeditText", &engine_update},
    {G_DBUS_MESSAGE_TYPE_SIGNAL, IBUS_INTERFACE_INPUT_CONTEXT, "UpdatePreeditText", &update},
    {G_DBUS_MESSAGE_TYPE_SIGNAL, IBUS_INTERFACE_INPUT_CONTEXT, "UpdatePreeditTextWithMode", &update_with_mode},
    {G_DBUS_MESSAGE_TYPE_SIGNAL, IBUS_INTERFACE_INPUT_CONTEXT, "ShowPreeditText", &shown},
    {G_DBUS_MESSAGE_TYPE_SIGNAL, IBUS_INTERFACE_INPUT_CONTEXT, "HidePreeditText", &hidden},
    {G_DBUS_MESSAGE_TYPE_METHOD_CALL, IBUS_INTERFACE_INPUT_CONTEXT, "FocusOut", &ended},
    {G_DBUS_MESSAGE_TYPE_METHOD_CALL, IBUS_INTERFACE_INPUT_CONTEXT, "Reset", &ended},
    {G_DBUS_MESSAGE_TYPE_METHOD_CALL, IBUS_INTERFACE_INPUT_CONTEXT, "Destroy", &ended},
};
// A daemon that refused the watch once is not asked again.
constexpr IBusReader kPreedit{kRoutes, &restart, false, "IBus's preedit cannot be watched"};

}  // namespace

void watch_compositions() { (void)watch_ibus(kPreedit); }

OpenComposition focused_composition() {
  auto bus = watch_ibus(kPreedit);
  if (!bus) return OpenComposition::No;
  // Answered after every message the daemon sent us before it, so the preedit it has shown is known.
  GVariant* v = g_dbus_connection_call_sync(bus.get(), IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, IBUS_INTERFACE_IBUS,
                                            "CurrentInputContext", nullptr, G_VARIANT_TYPE("(o)"),
                                            G_DBUS_CALL_FLAGS_NONE, kCallWaitMs, nullptr, nullptr);
  if (!v) return OpenComposition::No;
  const gchar* path = nullptr;
  g_variant_get(v, "(&o)", &path);
  std::string context = path ? path : "";
  g_variant_unref(v);
  std::lock_guard l(state().m);
  return state().compositions.open_in(context);
}

}  // namespace platform::linux_impl
