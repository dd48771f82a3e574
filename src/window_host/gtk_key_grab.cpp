#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <wayland-client.h>

#include <cstring>

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"
#include "window_host/gtk_shell.hpp"

namespace platform::linux_impl {

namespace {

using Manager = zwp_keyboard_shortcuts_inhibit_manager_v1;
using Inhibitor = zwp_keyboard_shortcuts_inhibitor_v1;

// GNOME Shell asks the user before it lets a window inhibit its shortcuts; this long without an
// answer, a dialog or the focus leaving the window, the Shell has answered from what it remembers.
constexpr guint kSilentRefusalMs = 3000;

// The compositor's inhibit manager on GDK's connection, bound once; null when it offers none.
Manager* inhibit_manager(wl_display* display) {
  static Manager* manager = nullptr;
  static bool looked = false;
  if (looked) return manager;
  looked = true;
  // The registry is read on a queue of our own, so that none of GDK's events is dispatched here.
  wl_event_queue* queue = wl_display_create_queue(display);
  auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
  wl_registry* registry = wl_display_get_registry(wrapped);
  static const wl_registry_listener listener = {
      [](void* out, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
        if (std::strcmp(iface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) == 0)
          *static_cast<Manager**>(out) =
              static_cast<Manager*>(wl_registry_bind(r, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &listener, &manager);
  wl_display_roundtrip_queue(display, queue);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapped);
  // Its inhibitors' events then come with GDK's own.
  if (manager) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(manager), nullptr);
  wl_event_queue_destroy(queue);
  return manager;
}

class GtkKeyGrab final : public KeyGrab {
 public:
  ~GtkKeyGrab() override { release(); }

  std::string start(const std::vector<std::shared_ptr<Window>>& windows, std::function<void(const GrabbedKey&)> on_key,
                    std::function<void(GrabState, const std::string&)> on_state) override {
    stop();
    GtkWindow* target = nullptr;
    for (const auto& w : windows) {
      auto* gw = static_cast<GtkWindow*>(w->native_handle());
      if (!gw) continue;
      if (!target) target = gw;
      if (gtk_window_is_active(gw)) {
        target = gw;
        break;
      }
    }
    GdkWindow* surface = target ? gtk_widget_get_window(GTK_WIDGET(target)) : nullptr;
    if (!surface || !gtk_widget_get_visible(GTK_WIDGET(target))) return "the program's window is not shown";
    GdkDisplay* display = gdk_window_get_display(surface);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    Manager* manager = GDK_IS_WAYLAND_DISPLAY(display)
                           ? inhibit_manager(gdk_wayland_display_get_wl_display(GDK_WAYLAND_DISPLAY(display)))
                           : nullptr;
    window_ = target;
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    on_key_ = std::move(on_key);
    on_state_ = std::move(on_state);
    if (!manager) {
      // The keyboard alone: GDK asks the compositor to stop its shortcuts for such a grab.
      GdkGrabStatus status =
          gdk_seat_grab(seat, surface, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr);
      if (status != GDK_GRAB_SUCCESS) {
        release();
        return failure(status);
      }
      // The compositor has the grab once this round trip is back.
      gdk_display_sync(display);
      seat_ = seat;
      hold();
      return {};
    }
    inhibitor_ = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(
        manager, gdk_wayland_window_get_wl_surface(surface), gdk_wayland_seat_get_wl_seat(seat));
    static const zwp_keyboard_shortcuts_inhibitor_v1_listener listener = {
        [](void* self, Inhibitor*) { static_cast<GtkKeyGrab*>(self)->active(); },
        [](void* self, Inhibitor*) { static_cast<GtkKeyGrab*>(self)->inactive(); }};
    zwp_keyboard_shortcuts_inhibitor_v1_add_listener(inhibitor_, &listener, this);
    focus_out_ = g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkKeyGrab::on_focus_out), this);
    focus_in_ = g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkKeyGrab::on_focus_in), this);
    asking_ = true;
    // A compositor that grants at once (mutter alone) has said so when this round trip is back.
    gdk_display_sync(display);
    if (asking_) {
      silence_ = g_timeout_add(kSilentRefusalMs, &GtkKeyGrab::on_silence, this);
      tell(GrabState::asking, {});
    }
    return {};
  }

  void stop() override {
    GdkDisplay* display = inhibitor_ && window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : nullptr;
    if (asking_) refuse("the recording was stopped before the desktop answered");
    release();
    // The compositor has ended the inhibition once this round trip is back, so a key pressed after
    // the stop reaches its shortcuts (a busy compositor can read the key before the request).
    if (display) gdk_display_sync(display);
  }

 private:
  // The compositor inhibits its shortcuts for the window now: keys are taken from here on.
  void active() {
    if (!asking_) return;
    asking_ = false;
    end_wait();
    hold();
  }

  void inactive() {
    if (asking_) return refuse("the desktop did not allow the recorder to take its shortcuts");
    if (!held_) return;
    auto tell_lost = on_state_;
    release();
    if (tell_lost) tell_lost(GrabState::lost, "the desktop gave its shortcuts back");
  }

  void hold() {
    held_ = true;
    press_ = g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkKeyGrab::on_press), this);
    release_ = g_signal_connect(window_, "key-release-event", G_CALLBACK(&GtkKeyGrab::on_release), this);
    tell(GrabState::held, {});
  }

  void refuse(const std::string& why) {
    auto tell_refused = on_state_;
    release();
    if (tell_refused) tell_refused(GrabState::refused, why);
  }

  void tell(GrabState s, const std::string& why) {
    if (on_state_) on_state_(s, why);
  }

  void end_wait() {
    if (silence_) g_source_remove(silence_);
    silence_ = 0;
  }

  void release() {
    end_wait();
    asking_ = false;
    held_ = false;
    left_ = false;
    if (inhibitor_) {
      zwp_keyboard_shortcuts_inhibitor_v1_destroy(inhibitor_);
      inhibitor_ = nullptr;
      if (window_) gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
    }
    if (seat_) {
      gdk_seat_ungrab(seat_);
      gdk_display_sync(gdk_seat_get_display(seat_));
      seat_ = nullptr;
    }
    if (window_) {
      for (gulong* id : {&press_, &release_, &focus_in_, &focus_out_}) {
        if (*id) g_signal_handler_disconnect(window_, *id);
        *id = 0;
      }
      g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
      window_ = nullptr;
    }
    on_key_ = nullptr;
    on_state_ = nullptr;
  }

  // The Shell's dialog takes the focus while it asks; the focus back without the inhibitor active
  // is a "Deny".
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    auto* g = static_cast<GtkKeyGrab*>(self);
    if (g->asking_) {
      g->left_ = true;
      g->end_wait();
    }
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer self) {
    auto* g = static_cast<GtkKeyGrab*>(self);
    if (!g->asking_ || !g->left_) return FALSE;
    // An "Allow" makes the inhibitor active before the dialog gives the focus back; a round trip
    // leaves no such event unread.
    gdk_display_sync(gtk_widget_get_display(w));
    if (g->asking_) g->refuse("the desktop did not allow the recorder to take its shortcuts");
    return FALSE;
  }
  static gboolean on_silence(gpointer self) {
    auto* g = static_cast<GtkKeyGrab*>(self);
    g->silence_ = 0;
    if (g->asking_ && !g->left_) g->refuse("the desktop did not allow the recorder to take its shortcuts");
    return G_SOURCE_REMOVE;
  }

  static std::string failure(GdkGrabStatus status) {
    switch (status) {
      case GDK_GRAB_ALREADY_GRABBED:
        return "the keyboard is grabbed by another program";
      case GDK_GRAB_NOT_VIEWABLE:
        return "the program's window is not shown";
      case GDK_GRAB_FROZEN:
        return "the keyboard is frozen by another program's grab";
      default:
        return "the keyboard grab failed";
    }
  }

  // Runs before the window hands the key to its page, and keeps it from there.
  static gboolean on_press(GtkWidget*, GdkEventKey* e, gpointer self) {
    auto* g = static_cast<GtkKeyGrab*>(self);
    if (e->is_modifier || !g->on_key_) return TRUE;
    guint plain = e->keyval;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(e->window));
    gdk_keymap_translate_keyboard_state(keymap, e->hardware_keycode, static_cast<GdkModifierType>(0), e->group, &plain,
                                        nullptr, nullptr, nullptr);
    const auto s = e->state;
    g->on_key_(GrabbedKey{plain, (s & GDK_CONTROL_MASK) != 0, (s & GDK_MOD1_MASK) != 0, (s & GDK_SHIFT_MASK) != 0,
                          (s & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0});
    return TRUE;
  }
  static gboolean on_release(GtkWidget*, GdkEventKey*, gpointer) { return TRUE; }

  GdkSeat* seat_ = nullptr;
  GtkWindow* window_ = nullptr;
  Inhibitor* inhibitor_ = nullptr;
  bool asking_ = false, held_ = false, left_ = false;
  guint silence_ = 0;
  gulong press_ = 0, release_ = 0, focus_in_ = 0, focus_out_ = 0;
  std::function<void(const GrabbedKey&)> on_key_;
  std::function<void(GrabState, const std::string&)> on_state_;
};

}  // namespace

std::unique_ptr<KeyGrab> make_gtk_key_grab() { return std::make_unique<GtkKeyGrab>(); }

}  // namespace platform::linux_impl
