#include "platform/linux/input/input_method.hpp"

#include <gio/gio.h>
#include <ibus.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/input/composition_watch.hpp"
#include "platform/linux/input/im_names.hpp"
#include "platform/linux/input/x11_window_ping.hpp"

namespace platform::linux_impl {

namespace {

constexpr int kAnswerWaitMs = 2000;
// A window busy for longer gets its mode back all the same.
constexpr std::chrono::milliseconds kWindowWait{1000};
// A window's messages to fcitx5 leave from its bus connection's own thread, a little after the
// window has handled the key (on a loaded machine, a few milliseconds after).
constexpr std::chrono::milliseconds kSentSettle{20};

// fcitx5's own controller; its IBus front end answers IBus's questions only in part.
constexpr const char* kFcitx5Name = "org.fcitx.Fcitx5";
constexpr const char* kFcitx5Path = "/controller";
constexpr const char* kFcitx5Controller = "org.fcitx.Fcitx.Controller1";
// State of the focused input context: no focused context, the group's first (keyboard) input
// method, its current one.
enum Fcitx5State : gint32 { kClosed = 0, kInactive = 1, kActive = 2 };

// A call to fcitx5's controller on the session bus, never starting one; nullptr when none answers.
GVariant* fcitx5_call(const char* method, const char* reply) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* v = g_dbus_connection_call_sync(bus, kFcitx5Name, kFcitx5Path, kFcitx5Controller, method, nullptr,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kAnswerWaitMs, nullptr, nullptr);
  g_object_unref(bus);
  return v;
}

std::optional<gint32> fcitx5_state() {
  GVariant* v = fcitx5_call("State", "(i)");
  if (!v) return std::nullopt;
  gint32 state = 0;
  g_variant_get(v, "(i)", &state);
  g_variant_unref(v);
  return state;
}

// fcitx5's reading of the focused input context, when fcitx5 runs.
std::optional<InputMethod> ask_fcitx5() {
  auto state = fcitx5_state();
  if (!state) return std::nullopt;
  InputMethod out;
  out.framework = ImFramework::Fcitx5;
  out.running = true;
  if (GVariant* v = fcitx5_call("CurrentInputMethod", "(s)")) {
    const gchar* name = nullptr;
    g_variant_get(v, "(&s)", &name);
    out.engine = name ? name : "";
    g_variant_unref(v);
  }
  // Without a focused context the window's next key makes one, in a state we cannot know yet.
  if (*state == kClosed || (*state == kActive && out.engine.empty()))
    out.composing = Composing::Unknown;
  else if (*state == kActive && out.engine.rfind("keyboard-", 0) != 0)
    out.composing = Composing::Yes;
  return out;
}

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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

InputMethod ibus_input_method() {
  static Daemon daemon;
  std::lock_guard l(daemon.m);
  InputMethod out;
  const auto asked = std::chrono::steady_clock::now();
  // A daemon that has gone since the last call is found again on the second try.
  for (int attempt = 0; attempt < 2 && !out.running; ++attempt) {
    GDBusConnection* bus = daemon.connect();
    if (!bus) return out;
    GError* err = nullptr;
    GVariant* v =
        g_dbus_connection_call_sync(bus, IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", IBUS_INTERFACE_IBUS, "GlobalEngine"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, kAnswerWaitMs, nullptr, &err);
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
  if (out.composing == Composing::Yes) out.open_composition = focused_composition();
  return out;
}

}  // namespace

InputMethod input_method() {
  const auto asked = std::chrono::steady_clock::now();
  // fcitx5 first: it also poses as IBus.
  std::optional<InputMethod> found = ask_fcitx5();
  if (!found) found = ibus_input_method();
  // Windows may use a framework the daemon that answered does not speak for (uim lives in each
  // client): what it does with keys cannot be read.
  auto named = named_input_methods(variable("GTK_IM_MODULE"), variable("QT_IM_MODULE"), variable("XMODIFIERS"));
  if (auto other = unread_framework(found->running ? found->framework : ImFramework::Absent, named)) {
    InputMethod out;
    out.framework = other->framework;
    out.running = true;
    out.composing = Composing::Unknown;
    if (other->framework == ImFramework::Other) out.named = other->name;
    found = out;
  }
  found->answer_time = std::chrono::steady_clock::now() - asked;
  return *found;
}

void watch_input_method() {
  // fcitx5's IBus front end is no daemon of IBus's: its compositions are committed by the pause.
  if (!fcitx5_state()) watch_compositions();
}

std::string InputMethod::describe() const {
  if (!engine.empty()) return "the input method \"" + engine + "\"";
  switch (framework) {
    case ImFramework::Fcitx5:
      return "the input method of fcitx5";
    case ImFramework::Uim:
      return "the input method of uim";
    case ImFramework::Other:
      if (!named.empty()) return "the input method of " + named;
      return "the input method";
    default:
      return "the input method";
  }
}

namespace {

// fcitx5 deactivated for the focused input context: its keys reach the window as they are.
class Fcitx5Pause final : public ImPause {
 public:
  ~Fcitx5Pause() override {
    // The window hands each key to fcitx5 when it gets to it, and a key that arrives after the
    // activation is composed: first the window reads every key typed, then its bus connection's
    // thread sends them on, then fcitx5 has had what it sent before (a call of ours queues behind it).
    ping_focused_window(kWindowWait);
    std::this_thread::sleep_for(kSentSettle);
    (void)fcitx5_state();
    if (GVariant* v = fcitx5_call("Activate", "()")) g_variant_unref(v);
  }
};

}  // namespace

std::unique_ptr<ImPause> pause_input_method(const InputMethod& ime) {
  // Only an active input method is deactivated, so that giving it back leaves the mode as it was.
  if (ime.framework != ImFramework::Fcitx5 || ime.composing != Composing::Yes) return nullptr;
  GVariant* v = fcitx5_call("Deactivate", "()");
  if (!v) return nullptr;
  g_variant_unref(v);
  // A context that did not follow (the focus moved meanwhile) is not ours to give a mode back to.
  if (fcitx5_state() != kInactive) return nullptr;
  return std::make_unique<Fcitx5Pause>();
}

}  // namespace platform::linux_impl
