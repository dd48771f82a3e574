#include "platform/linux/input/composition_watch.hpp"

#include <gio/gio.h>
#include <ibus.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "platform/linux/input/compositions.hpp"

namespace platform::linux_impl {

namespace {

constexpr int kCallWaitMs = 2000;

// The daemon's messages to clients and the clients' calls that end a preedit; the daemon hands a copy
// to whoever asked for it with eavesdrop.
constexpr const char* kRules[] = {
    "type='signal',interface='org.freedesktop.IBus.Engine',member='UpdatePreeditText',eavesdrop='true'",
    "type='signal',interface='org.freedesktop.IBus.InputContext',member='UpdatePreeditText',eavesdrop='true'",
    "type='signal',interface='org.freedesktop.IBus.InputContext',member='UpdatePreeditTextWithMode',"
    "eavesdrop='true'",
    "type='signal',interface='org.freedesktop.IBus.InputContext',member='ShowPreeditText',eavesdrop='true'",
    "type='signal',interface='org.freedesktop.IBus.InputContext',member='HidePreeditText',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.InputContext',member='FocusOut',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.InputContext',member='Reset',eavesdrop='true'",
    "type='method_call',interface='org.freedesktop.IBus.InputContext',member='Destroy',eavesdrop='true'",
};

struct State {
  std::mutex m;
  Compositions compositions;
};

// Whether an IBusText (its type name, attachments, then the text) holds any text.
bool has_text(GVariant* text) {
  if (!g_variant_is_of_type(text, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(text) < 3) return false;
  GVariant* s = g_variant_get_child_value(text, 2);
  const bool out = g_variant_is_of_type(s, G_VARIANT_TYPE_STRING) && *g_variant_get_string(s, nullptr) != '\0';
  g_variant_unref(s);
  return out;
}

void take(State& state, GDBusMessage* msg) {
  const char* member = g_dbus_message_get_member(msg);
  const char* path = g_dbus_message_get_path(msg);
  if (!member || !path) return;
  GVariant* body = g_dbus_message_get_body(msg);
  std::string context = path;
  std::lock_guard l(state.m);
  if (g_strcmp0(g_dbus_message_get_interface(msg), IBUS_INTERFACE_ENGINE) == 0) {
    if (g_strcmp0(member, "UpdatePreeditText") == 0 && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(vubu)"))) {
      guint32 mode = 0;
      g_variant_get_child(body, 3, "u", &mode);
      state.compositions.engine_update(mode);
    }
  } else if (g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    state.compositions.ended(context);
  } else if (g_strcmp0(member, "UpdatePreeditTextWithMode") == 0 && body &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(vubu)"))) {
    GVariant* text = nullptr;
    guint32 cursor = 0, mode = 0;
    gboolean visible = FALSE;
    g_variant_get(body, "(vubu)", &text, &cursor, &visible, &mode);
    state.compositions.update(context, has_text(text), visible, mode);
    g_variant_unref(text);
  } else if (g_strcmp0(member, "UpdatePreeditText") == 0 && body &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(vub)"))) {
    GVariant* text = nullptr;
    guint32 cursor = 0;
    gboolean visible = FALSE;
    g_variant_get(body, "(vub)", &text, &cursor, &visible);
    state.compositions.update(context, has_text(text), visible, std::nullopt);
    g_variant_unref(text);
  } else if (g_strcmp0(member, "ShowPreeditText") == 0 || g_strcmp0(member, "HidePreeditText") == 0) {
    state.compositions.show(context, member[0] == 'S');
  }
}

class Watch {
 public:
  static std::unique_ptr<Watch> open(const std::string& address) {
    auto w = std::unique_ptr<Watch>(new Watch(address));
    GError* err = nullptr;
    w->bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!w->bus_) return fail(err);
    g_dbus_connection_set_exit_on_close(w->bus_, FALSE);
    g_dbus_connection_add_filter(w->bus_, &Watch::filter, new std::shared_ptr<State>(w->state_),
                                 [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    for (const char* rule : kRules) {
      GVariant* r = g_dbus_connection_call_sync(w->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallWaitMs, nullptr, &err);
      if (!r) return fail(err);
      g_variant_unref(r);
    }
    return w;
  }

  ~Watch() {
    if (!bus_) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  bool serves(const std::string& address) const { return address == address_ && !g_dbus_connection_is_closed(bus_); }

  OpenComposition focused() {
    // Answered after every message the daemon sent us before it, so the preedit it has shown is known.
    GVariant* v = g_dbus_connection_call_sync(bus_, IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, IBUS_INTERFACE_IBUS,
                                              "CurrentInputContext", nullptr, G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallWaitMs, nullptr, nullptr);
    if (!v) return OpenComposition::No;
    const gchar* path = nullptr;
    g_variant_get(v, "(&o)", &path);
    std::string context = path ? path : "";
    g_variant_unref(v);
    std::lock_guard l(state_->m);
    return state_->compositions.open_in(context);
  }

 private:
  explicit Watch(std::string address) : address_(std::move(address)), state_(std::make_shared<State>()) {}

  static std::unique_ptr<Watch> fail(GError* err) {
    vlog::debug(vlog::kRoot, "IBus's preedit cannot be watched",
                {vlog::field("error", err ? err->message : "unknown error")});
    if (err) g_error_free(err);
    return nullptr;
  }

  // Runs on GDBus's worker thread; takes in the messages meant for others and drops them, so that
  // GDBus does not answer calls that were not made to us.
  static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* msg, gboolean incoming, gpointer p) {
    if (!incoming) return msg;
    const char* dest = g_dbus_message_get_destination(msg);
    const char* me = g_dbus_connection_get_unique_name(bus);
    if (dest && me && g_strcmp0(dest, me) == 0) return msg;
    const auto type = g_dbus_message_get_message_type(msg);
    const char* interface = g_dbus_message_get_interface(msg);
    if ((type == G_DBUS_MESSAGE_TYPE_SIGNAL || type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) &&
        (g_strcmp0(interface, IBUS_INTERFACE_INPUT_CONTEXT) == 0 || g_strcmp0(interface, IBUS_INTERFACE_ENGINE) == 0))
      take(**static_cast<std::shared_ptr<State>*>(p), msg);
    g_object_unref(msg);
    return nullptr;
  }

  std::string address_;
  std::shared_ptr<State> state_;
  GDBusConnection* bus_ = nullptr;
};

struct Watching {
  std::mutex m;
  std::unique_ptr<Watch> watch;
  std::string failed;  // the address a watch could not be opened on, not tried again

  Watch* current() {
    const gchar* found = ibus_get_address();
    std::string address = found ? found : "";
    if (address.empty()) {
      watch.reset();
      return nullptr;
    }
    if (watch && watch->serves(address)) return watch.get();
    if (address == failed) return nullptr;
    watch = Watch::open(address);
    failed = watch ? "" : address;
    return watch.get();
  }
};

Watching& watching() {
  static auto* w = new Watching;  // never destroyed: GDBus's thread may still hand it messages at exit
  return *w;
}

}  // namespace

void watch_compositions() {
  std::lock_guard l(watching().m);
  (void)watching().current();
}

OpenComposition focused_composition() {
  std::lock_guard l(watching().m);
  Watch* w = watching().current();
  return w ? w->focused() : OpenComposition::No;
}

}  // namespace platform::linux_impl
