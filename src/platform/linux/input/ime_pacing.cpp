#include "platform/linux/input/ime_pacing.hpp"

#include <gio/gio.h>
#include <ibus.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "platform/linux/input/key_answers.hpp"

namespace platform::linux_impl {

namespace {

// Without answers to watch, a modifier changes only this long after the last key. IBus answers the
// Shell within a few ms on a quiet machine, but the Shell's answer waits while it draws a frame or
// takes in the field's new text (over 100 ms behind a space, seen where it draws in software); an
// engine that composes (Anthy is Python) takes longer, most of all for the first key after the
// focus moved. On a loaded machine the wait grows with how long the daemon and the Shell's main
// loop took to answer us as the session opened.
constexpr auto kInputMethodAnswer = std::chrono::milliseconds(150);
constexpr auto kComposingAnswer = std::chrono::milliseconds(200);
// The first keys after the dialog closed meet the focus coming back to the window, which IBus
// answers last of all.
constexpr auto kAfterDialogAnswer = std::chrono::milliseconds(400);
constexpr int kAnswerHops = 4;
constexpr auto kLongestSettle = std::chrono::milliseconds(800);
// A key the Shell never hands to IBus (its focus moved away) holds a modifier this long at most.
constexpr auto kLongestAnswer = std::chrono::seconds(2);
constexpr std::uint32_t kReleaseMask = 1u << 30;  // IBUS_RELEASE_MASK in ProcessKeyEvent's state

class Clock {
 public:
  void press_starts(const InputMethod& ime, bool after_dialog) {
    ime_ = ime;
    after_dialog_ = after_dialog;
  }
  void key_sent() { last_key_ = std::chrono::steady_clock::now(); }
  void forget() { last_key_.reset(); }

  void settle() {
    const auto least = after_dialog_ ? kAfterDialogAnswer : ime_.composes() ? kComposingAnswer : kInputMethodAnswer;
    const auto settle = std::clamp<std::chrono::steady_clock::duration>(
        kAnswerHops * ime_.answer_time, least, std::max<std::chrono::steady_clock::duration>(least, kLongestSettle));
    auto now = std::chrono::steady_clock::now();
    if (last_key_ && now < *last_key_ + settle) std::this_thread::sleep_for(*last_key_ + settle - now);
    last_key_.reset();
  }

 private:
  InputMethod ime_;
  bool after_dialog_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_key_;
};

// A connection of our own to IBus's bus that sees the Shell's ProcessKeyEvent calls and the
// daemon's replies (the daemon hands every message to whoever asked for it by a match rule).
class IBusWatch {
 public:
  static std::unique_ptr<IBusWatch> open(const std::string& address) {
    auto w = std::unique_ptr<IBusWatch>(new IBusWatch(address));
    GError* err = nullptr;
    w->bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!w->bus_) return fail(err);
    g_dbus_connection_set_exit_on_close(w->bus_, FALSE);
    g_dbus_connection_add_filter(w->bus_, &IBusWatch::filter, new std::shared_ptr<State>(w->state_),
                                 [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    for (const char* rule : {"type='method_call',interface='org.freedesktop.IBus.InputContext',"
                             "member='ProcessKeyEvent',eavesdrop='true'",
                             "type='method_return',eavesdrop='true'", "type='error',eavesdrop='true'"}) {
      GVariant* r = g_dbus_connection_call_sync(w->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
      if (!r) return fail(err);
      g_variant_unref(r);
    }
    return w;
  }

  ~IBusWatch() {
    if (!bus_) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  bool serves(const std::string& address) const { return address == address_ && !g_dbus_connection_is_closed(bus_); }

  void press_starts() {
    std::lock_guard l(state_->m);
    state_->keys.press_starts();
  }

  void sent(std::uint32_t code, bool pressed) {
    std::lock_guard l(state_->m);
    state_->keys.sent(code, pressed);
    unsettled_ = true;
  }

  // Waits until IBus has answered for every key sent, then until the Shell's main loop has run past
  // those answers. False when no answer came in time.
  bool wait() {
    if (!unsettled_) return true;
    std::unique_lock l(state_->m);
    if (!state_->keys.settled() && state_->keys.none_asked()) {
      // Keys reach IBus only while it has a focused input context.
      l.unlock();
      const bool has_focus = focused();
      l.lock();
      if (!has_focus) state_->keys.drop_pending();
    }
    const bool in_time = state_->answers.wait_for(l, kLongestAnswer, [&] { return state_->keys.settled(); });
    if (!in_time) state_->keys.forget();
    l.unlock();
    unsettled_ = false;
    if (!in_time) {
      vlog::debug(vlog::kRoot, "IBus gave no answer for a simulated key in time", {});
      return false;
    }
    shell_round_trip();
    return true;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable answers;
    KeyAnswers keys;
  };

  explicit IBusWatch(std::string address) : address_(std::move(address)), state_(std::make_shared<State>()) {}

  static std::unique_ptr<IBusWatch> fail(GError* err) {
    vlog::debug(vlog::kRoot, "IBus's key answers cannot be watched",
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
    auto& state = **static_cast<std::shared_ptr<State>*>(p);
    const auto type = g_dbus_message_get_message_type(msg);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && g_strcmp0(g_dbus_message_get_member(msg), "ProcessKeyEvent") == 0) {
      GVariant* body = g_dbus_message_get_body(msg);
      const char* sender = g_dbus_message_get_sender(msg);
      if (body && sender && g_variant_is_of_type(body, G_VARIANT_TYPE("(uuu)"))) {
        std::uint32_t keyval = 0, code = 0, mods = 0;
        g_variant_get(body, "(uuu)", &keyval, &code, &mods);
        std::lock_guard l(state.m);
        state.keys.asked({code, (mods & kReleaseMask) == 0, sender, g_dbus_message_get_serial(msg)});
      }
    } else if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) && dest) {
      std::lock_guard l(state.m);
      state.keys.answered(dest, g_dbus_message_get_reply_serial(msg));
      if (state.keys.settled()) state.answers.notify_all();
    }
    g_object_unref(msg);
    return nullptr;
  }

  bool focused() {
    GVariant* v =
        g_dbus_connection_call_sync(bus_, IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, IBUS_INTERFACE_IBUS, "CurrentInputContext",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (v) g_variant_unref(v);
    return v != nullptr;
  }

  // IBus's answer goes to the Shell, whose main loop hands the key on to the window; a question to
  // that loop sent now is answered only after it has taken in the answer that came before it.
  static void shell_round_trip() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return;
    GVariant* v =
        g_dbus_connection_call_sync(session, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (v) g_variant_unref(v);
    g_object_unref(session);
  }

  std::string address_;
  std::shared_ptr<State> state_;
  GDBusConnection* bus_ = nullptr;
  bool unsettled_ = false;  // a key went out since the last wait; touched by the typing thread only
};

class Pacing final : public ImePacing {
 public:
  void press_starts(const InputMethod& ime, bool after_dialog) override {
    clock_.press_starts(ime, after_dialog);
    if (ime.framework != ImFramework::IBus || !ime.running) {
      watch_.reset();
      return;
    }
    const gchar* found = ibus_get_address();
    std::string address = found ? found : "";
    if (!watch_ || !watch_->serves(address)) watch_ = address.empty() ? nullptr : IBusWatch::open(address);
    if (watch_) watch_->press_starts();
  }

  void key_sent(std::uint32_t code, bool pressed) override {
    if (watch_) watch_->sent(code, pressed);
    clock_.key_sent();
  }

  void before_modifier_change() override {
    const bool paste = paste_changes_ > 0;
    if (paste) --paste_changes_;
    if (watch_ && watch_->wait() && !paste) {
      clock_.forget();
      return;
    }
    clock_.settle();
  }

  // Shift goes down and up.
  void paste_stroke() override { paste_changes_ = 2; }

 private:
  Clock clock_;
  std::unique_ptr<IBusWatch> watch_;
  int paste_changes_ = 0;
};

}  // namespace

std::unique_ptr<ImePacing> ime_pacing() { return std::make_unique<Pacing>(); }

}  // namespace platform::linux_impl
