// Simulated input on Wayland through the desktop portal's remote keyboard: the compositor types the
// keys, so they reach native Wayland and XWayland windows alike. The portal shows the user a dialog
// once, when the first key is needed; the granted session is kept for the program's life. Keys are
// pressed by their codes on the layout the user types in, so a text is checked whole before the
// first key goes down (typing_plan.hpp): one with a character that layout cannot give is pasted
// instead, and where it cannot be pasted either the press fails, naming the character.
#include <fmt/format.h>
#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/input/ime_pacing.hpp"
#include "platform/linux/input/input_method.hpp"
#include "platform/linux/input/input_sources.hpp"
#include "platform/linux/input/key_layout.hpp"
#include "platform/linux/input/key_sender.hpp"
#include "platform/paths.hpp"
#include "util/atomic_file.hpp"

namespace platform {

namespace {

using linux_impl::KeyLayout;
using linux_impl::Stroke;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemote = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardDevice = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// A dialog nobody answers ends the press after a while instead of holding key presses for ever.
constexpr auto kAnswerTime = std::chrono::minutes(5);
// The first keys after the dialog closed meet the focus coming back to the window: without IBus
// too, keys sent before the compositor has given the focus back (late on a loaded machine) reach no
// window, so the first press after the answer waits this long.
constexpr auto kAfterDialogAnswer = std::chrono::milliseconds(400);

struct GErrorText {
  GError* e = nullptr;
  ~GErrorText() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e ? e->message : "unknown error"; }
};

std::filesystem::path token_file() {
  auto dir = paths::app_data_dir();
  return dir ? *dir / "portal-keyboard-token" : std::filesystem::path();
}

class PortalKeyboard;

// One portal request: the call, then its Response signal, waited for on a main context of our own so
// that neither the program's main loop nor its threads are held.
class Request {
 public:
  Request(GDBusConnection* bus, std::string token) : bus_(bus), token_(std::move(token)) {
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
    std::replace(sender.begin(), sender.end(), '.', '_');
    path_ = fmt::format("{}/request/{}/{}", kPortalPath, sender, token_);
  }

  struct Answer {
    std::uint32_t code = 2;
    GVariant* results = nullptr;  // owned
  };

  // Calls `method` with `args` (whose options carry our handle token) and waits for the answer.
  util::Result<Answer> run(const char* method, GVariant* args) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    Answer answer;
    bool done = false;
    struct Slot {
      Answer* answer;
      bool* done;
    } slot{&answer, &done};
    guint sub = g_dbus_connection_signal_subscribe(
        bus_, kPortal, "org.freedesktop.portal.Request", "Response", path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          auto* s = static_cast<Slot*>(p);
          g_variant_get(params, "(u@a{sv})", &s->answer->code, &s->answer->results);
          *s->done = true;
        },
        &slot, nullptr);
    GErrorText err;
    GVariant* ret = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kRemote, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err.e);
    bool called = ret != nullptr;
    if (ret) g_variant_unref(ret);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    bool late = false;
    while (called && !done) {
      if (std::chrono::steady_clock::now() >= deadline) {
        late = true;
        break;
      }
      GSource* tick = g_timeout_source_new_seconds(1);  // looks at the deadline now and then
      g_source_set_callback(
          tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, ctx);
      g_main_context_iteration(ctx, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    if (late) {
      // Takes the dialog away, so the next press starts afresh.
      g_dbus_connection_call_sync(bus_, kPortal, path_.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    }
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    if (!called) return util::err<Answer>(fmt::format("the desktop portal cannot be asked: {}", err.text()));
    if (late) return util::err<Answer>("nobody answered the desktop's keyboard dialog");
    return answer;
  }

 private:
  GDBusConnection* bus_;
  std::string token_;
  std::string path_;
};

// The portal's keys: those of the layout the user types in, by their evdev codes.
class PortalSender final : public linux_impl::KeySender {
 public:
  PortalSender(PortalKeyboard& owner, GDBusConnection* bus, std::string session, KeyLayout layout,
               std::optional<std::uint32_t> active, linux_impl::InputMethod ime, bool after_dialog)
      : owner_(owner),
        bus_(bus),
        session_(std::move(session)),
        layout_(std::move(layout)),
        active_(active),
        ime_(std::move(ime)),
        after_dialog_(after_dialog) {}

  bool can_type(std::uint32_t keysym) const override { return stroke_for(keysym).has_value(); }
  // Each keysym is looked up once: the plan asks before the keys are typed.
  std::optional<Stroke> stroke_for(std::uint32_t keysym) const override {
    auto [it, added] = strokes_.try_emplace(keysym);
    if (added) it->second = layout_.stroke_for(keysym, active_);
    return it->second;
  }
  util::Result<void> send(std::uint32_t code, bool pressed) override;
  void before_modifier_change() override;
  void before_paste_stroke() override;
  void key_sent(std::uint32_t code, bool pressed) override;
  const linux_impl::InputMethod& input_method() override { return ime_; }

 private:
  PortalKeyboard& owner_;
  GDBusConnection* bus_;
  std::string session_;
  KeyLayout layout_;
  std::optional<std::uint32_t> active_;  // the layout the user types in, where known
  linux_impl::InputMethod ime_;
  bool after_dialog_;  // the first session since the dialog was answered
  mutable std::map<std::uint32_t, std::optional<Stroke>> strokes_;
};

class PortalKeyboard final : public Keyboard {
 public:
  PortalKeyboard() { linux_impl::watch_input_method(); }
  util::Result<void> prepare(std::chrono::steady_clock::time_point pressed) override {
    keymap_.start();  // read while the dialog is up
    std::lock_guard one(asking_);
    if (std::string s = session(); !s.empty()) {
      if (alive(s)) return {};
      lost(s);  // ended from the desktop's side (its sharing indicator): ask again
    }
    // Presses wait here one after another: those made before the last dialog was answered share
    // its refusal instead of opening the next dialog.
    if (!last_failure_.empty() && pressed <= answered_) return last_failure_;
    auto r = ask();
    answered_ = std::chrono::steady_clock::now();
    last_failure_ = r ? std::string() : r.error();
    if (!r) {
      vlog::warn(vlog::kRoot, "keyboard access through the desktop portal failed", {vlog::field("error", r.error())});
      return r.error();
    }
    std::lock_guard l(m_);
    session_ = std::move(*r);
    after_dialog_ = true;
    return {};
  }

  util::Result<std::unique_ptr<InputSession>> open() override {
    std::string s = session();
    if (s.empty()) return std::string("keyboard access was not granted");
    auto keymap = keymap_.current();
    if (!keymap) return fmt::format("cannot read the keyboard layout: {}", keymap.error());
    std::optional<std::uint32_t> active = 0;
    if (keymap->from_compositor) active = linux_impl::active_layout(keymap->layout, linux_impl::read_input_sources());
    auto ime = linux_impl::input_method();
    if (ime.running) ime.answer_time += shell_answer_time();
    const bool after_dialog = after_dialog_.exchange(false);
    if (after_dialog) std::this_thread::sleep_until(answered_at() + kAfterDialogAnswer);
    pacing_->press_starts(ime, after_dialog);
    return linux_impl::sender_session(std::make_unique<PortalSender>(
        *this, bus_, std::move(s), std::move(keymap->layout), active, std::move(ime), after_dialog));
  }

  std::chrono::steady_clock::time_point answered_at() {
    std::lock_guard one(asking_);
    return answered_;
  }

  linux_impl::ImePacing& pacing() { return *pacing_; }

  // How long the Shell's main loop takes to answer a question; nothing where no Shell answers.
  std::chrono::steady_clock::duration shell_answer_time() {
    const auto asked = std::chrono::steady_clock::now();
    GVariant* v =
        g_dbus_connection_call_sync(bus_, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (!v) return {};
    g_variant_unref(v);
    return std::chrono::steady_clock::now() - asked;
  }

  // The portal ended the session (the user stopped it, the portal restarted): the next press asks anew.
  void lost(const std::string& session) {
    std::lock_guard l(m_);
    if (session_ == session) session_.clear();
  }

 private:
  std::string session() {
    std::lock_guard l(m_);
    return session_;
  }

  util::Result<std::string> ask() {
    if (!bus_) {
      GErrorText err;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
      if (!bus_) return util::err<std::string>(fmt::format("no session bus: {}", err.text()));
    }
    const std::uint32_t version = portal_version();
    ++serial_;
    // CreateSession
    std::string token = fmt::format("vorpane_{}_{}", getpid(), serial_);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string((token + "_c").c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    auto created = Request(bus_, token + "_c").run("CreateSession", g_variant_new("(a{sv})", &opts));
    if (!created) return util::err<std::string>(created.error());
    std::string session;
    if (created->results) {
      const char* handle = nullptr;
      if (g_variant_lookup(created->results, "session_handle", "&s", &handle) && handle) session = handle;
      g_variant_unref(created->results);
    }
    if (created->code != 0 || session.empty())
      return util::err<std::string>("the desktop portal opened no keyboard session");

    // SelectDevices: the keyboard only; kept until revoked where the portal can restore a grant.
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string((token + "_d").c_str()));
    g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
    std::string restore;
    if (version >= 2) {
      g_variant_builder_add(&opts, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (auto f = token_file(); !f.empty()) {
        gchar* contents = nullptr;
        if (g_file_get_contents(f.c_str(), &contents, nullptr, nullptr)) restore = g_strstrip(contents);
        g_free(contents);
      }
      if (!restore.empty())
        g_variant_builder_add(&opts, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
    }
    auto selected = Request(bus_, token + "_d").run("SelectDevices", g_variant_new("(oa{sv})", session.c_str(), &opts));
    if (!selected) return fail(session, selected.error());
    if (selected->results) g_variant_unref(selected->results);
    if (selected->code != 0) return fail(session, "the desktop portal refused the keyboard");

    // Start: the user's dialog.
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string((token + "_s").c_str()));
    auto started = Request(bus_, token + "_s").run("Start", g_variant_new("(osa{sv})", session.c_str(), "", &opts));
    if (!started) return fail(session, started.error());
    std::uint32_t devices = 0;
    if (started->results) {
      g_variant_lookup(started->results, "devices", "u", &devices);
      const char* next = nullptr;
      if (g_variant_lookup(started->results, "restore_token", "&s", &next) && next)
        if (auto f = token_file(); !f.empty()) (void)util::write_file_atomic(f, next, 0600);
      g_variant_unref(started->results);
    }
    if (started->code == 1) return fail(session, "keyboard access was refused in the desktop's dialog");
    if (started->code != 0) return fail(session, "the desktop's keyboard dialog was closed without an answer");
    if (!(devices & kKeyboardDevice)) return fail(session, "keyboard access was not granted in the desktop's dialog");
    return util::ok(std::move(session));
  }

  util::Result<std::string> fail(const std::string& session, std::string why) {
    g_dbus_connection_call_sync(bus_, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    return util::err<std::string>(std::move(why));
  }

  // The portal takes a closed session's object off the bus.
  bool alive(const std::string& session) {
    GVariant* v = g_dbus_connection_call_sync(bus_, kPortal, session.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.freedesktop.portal.Session", "version"),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (v) g_variant_unref(v);
    return v != nullptr;
  }

  std::uint32_t portal_version() {
    GVariant* v = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kRemote, "version"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    std::uint32_t version = 0;
    if (v) {
      GVariant* inner = nullptr;
      g_variant_get(v, "(v)", &inner);
      if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(v);
    }
    return version;
  }

  static util::Result<KeyLayout> desktop_layout() {
    return linux_impl::current_source_layout(linux_impl::read_input_sources());
  }

  linux_impl::KeymapWatch keymap_{&PortalKeyboard::desktop_layout};
  std::mutex asking_;  // one dialog at a time
  std::mutex m_;
  std::string session_;
  std::string last_failure_;
  std::chrono::steady_clock::time_point answered_{};
  // Sessions run one at a time: a press's first modifier waits for the last keys of the one before.
  std::unique_ptr<linux_impl::ImePacing> pacing_ = linux_impl::ime_pacing();
  std::atomic<bool> after_dialog_ = false;  // no press has opened a session since the dialog
  GDBusConnection* bus_ = nullptr;
  unsigned serial_ = 0;
};

void PortalSender::before_modifier_change() {
  if (ime_.running) owner_.pacing().before_modifier_change();
}
void PortalSender::before_paste_stroke() {
  if (ime_.running) owner_.pacing().paste_stroke();
}
void PortalSender::key_sent(std::uint32_t code, bool pressed) {
  if (ime_.running) owner_.pacing().key_sent(code, pressed);
}

util::Result<void> PortalSender::send(std::uint32_t code, bool pressed) {
  GErrorText err;
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  GVariant* ret = g_dbus_connection_call_sync(
      bus_, kPortal, kPortalPath, kRemote, "NotifyKeyboardKeycode",
      g_variant_new("(oa{sv}iu)", session_.c_str(), &opts, static_cast<gint32>(code), pressed ? 1u : 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err.e);
  if (ret) {
    g_variant_unref(ret);
    return {};
  }
  owner_.lost(session_);
  return fmt::format("the desktop portal took no key: {}", err.text());
}

}  // namespace

Keyboard& portal_keyboard() {
  static PortalKeyboard k;
  return k;
}

}  // namespace platform
