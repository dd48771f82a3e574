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
#include "platform/linux/input/ibus_watch.hpp"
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

// What the typing reads on IBus's bus: the Shell's ProcessKeyEvent calls and the daemon's replies.
struct Answers {
  std::mutex m;
  std::condition_variable settled;
  KeyAnswers keys;
  bool unsettled = false;  // a key went out since the last wait
};

Answers& answers() {
  static auto* a = new Answers;  // never destroyed: GDBus's thread may still hand it messages at exit
  return *a;
}

void asked(GDBusMessage* msg) {
  GVariant* body = g_dbus_message_get_body(msg);
  const char* sender = g_dbus_message_get_sender(msg);
  if (!body || !sender || !g_variant_is_of_type(body, G_VARIANT_TYPE("(uuu)"))) return;
  std::uint32_t keyval = 0, code = 0, mods = 0;
  g_variant_get(body, "(uuu)", &keyval, &code, &mods);
  std::lock_guard l(answers().m);
  answers().keys.asked({code, (mods & kReleaseMask) == 0, sender, g_dbus_message_get_serial(msg)});
}

void answered(GDBusMessage* msg) {
  const char* dest = g_dbus_message_get_destination(msg);
  if (!dest) return;
  std::lock_guard l(answers().m);
  answers().keys.answered(dest, g_dbus_message_get_reply_serial(msg));
  if (answers().keys.settled()) answers().settled.notify_all();
}

void restart() {
  std::lock_guard l(answers().m);
  answers().keys = KeyAnswers();
  answers().unsettled = false;
}

constexpr IBusRoute kRoutes[] = {
    {G_DBUS_MESSAGE_TYPE_METHOD_CALL, IBUS_INTERFACE_INPUT_CONTEXT, "ProcessKeyEvent", &asked},
    {G_DBUS_MESSAGE_TYPE_METHOD_RETURN, nullptr, nullptr, &answered},
    {G_DBUS_MESSAGE_TYPE_ERROR, nullptr, nullptr, &answered},
};
// Each press tries a failed watch again.
constexpr IBusReader kKeyAnswers{kRoutes, &restart, true, "IBus's key answers cannot be watched"};

// The key answers of IBus's current daemon, for one keyboard's presses.
class KeyWatch {
 public:
  // Watches where it can (again where the daemon changed or the watch failed before).
  void press_starts() {
    bus_ = watch_ibus(kKeyAnswers);
    if (!bus_) return;
    std::lock_guard l(answers().m);
    answers().keys.press_starts();
  }

  void stop() {
    if (!bus_) return;
    bus_.reset();
    unwatch_ibus(kKeyAnswers);
  }

  bool watching() const { return bus_ != nullptr; }

  void sent(std::uint32_t code, bool pressed) {
    std::lock_guard l(answers().m);
    answers().keys.sent(code, pressed);
    answers().unsettled = true;
  }

  // Waits until IBus has answered for every key sent, then until the Shell's main loop has run past
  // those answers. False when no answer came in time.
  bool wait() {
    auto& state = answers();
    std::unique_lock l(state.m);
    if (!state.unsettled) return true;
    if (!state.keys.settled() && state.keys.none_asked()) {
      // Keys reach IBus only while it has a focused input context.
      l.unlock();
      const bool has_focus = focused();
      l.lock();
      if (!has_focus) state.keys.drop_pending();
    }
    const bool in_time = state.settled.wait_for(l, kLongestAnswer, [&] { return state.keys.settled(); });
    if (!in_time) state.keys.forget();
    state.unsettled = false;
    l.unlock();
    if (!in_time) {
      vlog::debug(vlog::kRoot, "IBus gave no answer for a simulated key in time", {});
      return false;
    }
    shell_round_trip();
    return true;
  }

 private:
  bool focused() {
    GVariant* v = g_dbus_connection_call_sync(bus_.get(), IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, IBUS_INTERFACE_IBUS,
                                              "CurrentInputContext", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                              nullptr, nullptr);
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

  std::shared_ptr<GDBusConnection> bus_;  // while the answers are watched
};

class Pacing final : public ImePacing {
 public:
  void press_starts(const InputMethod& ime, bool after_dialog) override {
    clock_.press_starts(ime, after_dialog);
    if (ime.framework != ImFramework::IBus || !ime.running) {
      watch_.stop();
      return;
    }
    watch_.press_starts();
  }

  void key_sent(std::uint32_t code, bool pressed) override {
    if (watch_.watching()) watch_.sent(code, pressed);
    clock_.key_sent();
  }

  void before_modifier_change() override {
    const bool paste = paste_changes_ > 0;
    if (paste) --paste_changes_;
    if (watch_.watching() && watch_.wait() && !paste) {
      clock_.forget();
      return;
    }
    clock_.settle();
  }

  // Shift goes down and up.
  void paste_stroke() override { paste_changes_ = 2; }

 private:
  Clock clock_;
  KeyWatch watch_;
  int paste_changes_ = 0;
};

}  // namespace

std::unique_ptr<ImePacing> ime_pacing() { return std::make_unique<Pacing>(); }

}  // namespace platform::linux_impl
