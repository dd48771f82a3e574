#include <gtk/gtk.h>

#include "window_host/gtk_shell.hpp"

namespace platform::linux_impl {

namespace {

class GtkKeyGrab final : public KeyGrab {
 public:
  ~GtkKeyGrab() override { stop(); }

  std::string start(const std::vector<std::shared_ptr<Window>>& windows,
                    std::function<void(const GrabbedKey&)> on_key) override {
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
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    // The keyboard alone: GDK asks the compositor to stop its shortcuts for such a grab.
    GdkGrabStatus status =
        gdk_seat_grab(seat, surface, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr);
    if (status != GDK_GRAB_SUCCESS) return failure(status);
    // The compositor has the grab (and stops its shortcuts) once this round trip is back.
    gdk_display_sync(gdk_window_get_display(surface));
    seat_ = seat;
    window_ = target;
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    on_key_ = std::move(on_key);
    press_ = g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkKeyGrab::on_press), this);
    release_ = g_signal_connect(window_, "key-release-event", G_CALLBACK(&GtkKeyGrab::on_release), this);
    return {};
  }

  void stop() override {
    if (!seat_) return;
    gdk_seat_ungrab(seat_);
    gdk_display_sync(gdk_seat_get_display(seat_));
    seat_ = nullptr;
    if (window_) {
      g_signal_handler_disconnect(window_, press_);
      g_signal_handler_disconnect(window_, release_);
      g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
      window_ = nullptr;
    }
    on_key_ = nullptr;
  }

 private:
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
  gulong press_ = 0, release_ = 0;
  std::function<void(const GrabbedKey&)> on_key_;
};

}  // namespace

std::unique_ptr<KeyGrab> make_gtk_key_grab() { return std::make_unique<GtkKeyGrab>(); }

}  // namespace platform::linux_impl
