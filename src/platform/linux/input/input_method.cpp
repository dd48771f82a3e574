#include "platform/linux/input/input_method.hpp"

#include <gio/gio.h>
#include <ibus.h>

#include <mutex>

namespace platform::linux_impl {

namespace {

// The daemon's connection, kept while it answers: the address names the daemon of this display.
struct Daemon {
  std::mutex m;
  std::string address;
  GDBusConnection* bus = nullptr;

  GDBusConnection* connect() {
    // Read from the daemon's file anew each time, so a restarted daemon is found.
    const gchar* found = ibus_get_address();
    std::string now = found ? found : "";
    if (bus && (now != address || g_dbus_connection_is_closed(bus))) drop();
    if (!bus && !now.empty()) {
      bus = g_dbus_connection_new_for_address_sync(
          now.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
      address = now;
    }
    return bus;
  }

  void drop() {
    if (bus) g_object_unref(bus);
    bus = nullptr;
  }
};

}  // namespace

InputMethod input_method() {
  static Daemon daemon;
  std::lock_guard l(daemon.m);
  InputMethod out;
  const auto asked = std::chrono::steady_clock::now();
  // A daemon that has gone since the last call is found again on the second try.
  for (int attempt = 0; attempt < 2 && !out.running; ++attempt) {
    GDBusConnection* bus = daemon.connect();
    if (!bus) return out;
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus, IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", IBUS_INTERFACE_IBUS, "GlobalEngine"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (!v) {
      // A daemon without an engine answers with an error of its own; one that is gone does not answer.
      bool remote = err && g_dbus_error_is_remote_error(err);
      g_clear_error(&err);
      if (remote)
        out.running = true;
      else
        daemon.drop();
      continue;
    }
    out.running = true;
    GVariant* desc = nullptr;
    g_variant_get(v, "(v)", &desc);
    // The description comes boxed once more.
    while (desc && g_variant_is_of_type(desc, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(desc);
      g_variant_unref(desc);
      desc = inner;
    }
    // A serialised engine description: its type name, attachments, then the engine's name.
    if (desc && g_variant_is_of_type(desc, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(desc) > 2) {
      GVariant* name = g_variant_get_child_value(desc, 2);
      if (g_variant_is_of_type(name, G_VARIANT_TYPE_STRING)) out.engine = g_variant_get_string(name, nullptr);
      g_variant_unref(name);
    }
    if (desc) g_variant_unref(desc);
    g_variant_unref(v);
  }
  out.answer_time = std::chrono::steady_clock::now() - asked;
  if (out.running) out.framework = ImFramework::IBus;
  // A plain keyboard layout passes keys on as they are.
  if (!out.engine.empty() && out.engine.rfind("xkb:", 0) != 0) out.composing = Composing::Yes;
  return out;
}

std::string InputMethod::describe() const {
  if (!engine.empty()) return "the input method \"" + engine + "\"";
  switch (framework) {
    case ImFramework::Fcitx5:
      return "the input method of fcitx5";
    case ImFramework::Uim:
      return "the input method of uim";
    default:
      return "the input method";
  }
}

std::unique_ptr<ImPause> pause_input_method(const InputMethod&) { return nullptr; }

}  // namespace platform::linux_impl
