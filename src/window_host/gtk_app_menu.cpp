/*
 * Builds an application menu from GTK widgets and carries out its entries. install gives each
 * entry other than a separator a menu item with an Action, and connects the accelerators that
 * parse to a group attached to the windows. A chosen item and a pressed key both end in run, which
 * handles the built-in entries itself, sends editing commands to the focused web view and hands an
 * ordinary item's id to the callback. Actions hold a plain pointer to the menu object, so it must
 * outlive the widgets and closures that use them.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>

#include "window_host/gtk_shell.hpp"

namespace platform::linux_impl {

// Reads texts such as "CmdOrCtrl+Shift+S": the last part is the key, those before it are
// modifiers. Modifier names ignore case, longer key names do not. Use key and mods only when this
// returns true: "Ctrl+Foo+S" fails with the control mask already set.
bool parse_accelerator(const std::string& text, unsigned& key, unsigned& mods) {
  key = 0;
  mods = 0;
  std::string rest = text;
  // Split on "+" but keep a trailing "+" as the key itself ("Ctrl++").
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < rest.size()) {
    auto plus = rest.find('+', start);
    // A "+" at the start of a part belongs to the key. In "Ctrl++" the first "+", at 4, yields
    // "Ctrl" and start 5; the one at 5 is skipped, no other follows, and the rest, "+", becomes
    // the last part.
    if (plus == start) plus = rest.find('+', start + 1);
    if (plus == std::string::npos || plus + 1 == rest.size()) {
      parts.push_back(rest.substr(start));
      break;
    }
    parts.push_back(rest.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty()) return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" || m == "command")
      mods |= GDK_CONTROL_MASK;
    else if (m == "shift")
      mods |= GDK_SHIFT_MASK;
    else if (m == "alt" || m == "option")
      mods |= GDK_MOD1_MASK;
    else if (m == "super" || m == "meta")
      mods |= GDK_SUPER_MASK;
    else
      return false;
  }
  const std::string& k = parts.back();
  if (k.size() == 1) {
    // An upper-case letter does not imply Shift: "Ctrl+S" and "Ctrl+s" give the same key, and
    // Shift counts only when named.
    key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(k[0]))));
  } else {
    key = gdk_keyval_from_name(k.c_str());
  }
  // GDK_KEY_VoidSymbol is what gdk_keyval_from_name returns for a name it does not know.
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

namespace {

// What a GTK callback needs to run one entry. Each connection owns a separate copy, deleted by its
// destroy notifier, so a menu item and its accelerator closure may go away in either order.
struct Action {
  class GtkAppMenu* menu;
  MenuEntryKind kind;
  std::string id;
};

class GtkAppMenu final : public AppMenuBackend {
 public:
  explicit GtkAppMenu(AppMenuHooks hooks) : hooks_(std::move(hooks)) {}

  util::Result<void> install(std::vector<Submenu> menu, std::function<void(const std::string&)> on_item) override {
    on_item_ = std::move(on_item);
    accel_ = gtk_accel_group_new();
    // The bar is kept, not packed: the window's page draws its own title area.
    bar_ = gtk_menu_bar_new();
    // A new widget starts with a floating reference; sinking it makes this object an owner, so the
    // bar lives without a parent container.
    g_object_ref_sink(bar_);
    for (const auto& sub : menu) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
      GtkWidget* m = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(m), accel_);
      for (const auto& e : sub.entries) {
        if (e.kind == MenuEntryKind::separator) {
          gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
          continue;
        }
        // An underscore in the label marks the access key, in the application's own item texts
        // too.
        GtkWidget* w = gtk_menu_item_new_with_mnemonic(text_of(e).c_str());
        auto* act = new Action{this, e.kind, e.item.id};
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
              auto* a = static_cast<Action*>(p);
              a->menu->run(*a);
            }),
            act, +[](gpointer p, GClosure*) { delete static_cast<Action*>(p); }, GConnectFlags(0));
        unsigned key = 0, mods = 0;
        // An accelerator that does not parse is no error: the item is still added, just without a
        // key.
        if (e.kind == MenuEntryKind::item && !e.item.accelerator.empty() &&
            parse_accelerator(e.item.accelerator, key, mods)) {
          // accel_ is set on the menus but added to no window, so this entry serves to show the
          // key beside the label.
          gtk_widget_add_accelerator(w, "activate", accel_, key, static_cast<GdkModifierType>(mods), GTK_ACCEL_VISIBLE);
          // The bar is never mapped, so the item itself cannot take the key: the window's
          // accelerator group runs the action directly.
          auto* a2 = new Action{this, e.kind, e.item.id};
          GClosure* c = g_cclosure_new(
              G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) {
                auto* a = static_cast<Action*>(p);
                a->menu->run(*a);
                // TRUE reports the key press as handled, so GTK does not pass it on.
                return TRUE;
              }),
              a2, +[](gpointer p, GClosure*) { delete static_cast<Action*>(p); });
          if (!window_accel_) window_accel_ = gtk_accel_group_new();
          // The group takes over the closure's floating reference, and a2 is deleted along with
          // the closure.
          gtk_accel_group_connect(window_accel_, key, static_cast<GdkModifierType>(mods), GtkAccelFlags(0), c);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), m);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar_), top);
    }
    gtk_widget_show_all(bar_);
    // window_accel_ is still null when no accelerator parsed. Otherwise the windows the hook lists
    // at this moment get the group.
    if (window_accel_ && hooks_.windows) {
      for (const auto& w : hooks_.windows()) {
        auto* gw = static_cast<GtkWindow*>(w ? w->native_handle() : nullptr);
        if (gw && GTK_IS_WINDOW(gw)) gtk_window_add_accel_group(gw, window_accel_);
      }
    }
    return {};
  }

  // Looks up the target window once, before acting. Items, the about dialog and quit work without
  // a window; the entries that act on one do nothing then.
  void run(const Action& a) {
    GtkWindow* win = active_window();
    switch (a.kind) {
      case MenuEntryKind::item:
        if (on_item_) on_item_(a.id);
        break;
      case MenuEntryKind::about: {
        GtkWidget* d = gtk_about_dialog_new();
        if (win) gtk_window_set_transient_for(GTK_WINDOW(d), win);
        // Blocks in a nested main loop until the dialog is answered, while other events are still
        // handled. It does not destroy the dialog, hence the next call.
        gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        break;
      }
      case MenuEntryKind::hide:
        if (win) gtk_widget_hide(GTK_WIDGET(win));
        break;
      case MenuEntryKind::quit:
        if (hooks_.quit) hooks_.quit();
        break;
      case MenuEntryKind::undo:
        edit(win, WEBKIT_EDITING_COMMAND_UNDO);
        break;
      case MenuEntryKind::redo:
        edit(win, WEBKIT_EDITING_COMMAND_REDO);
        break;
      case MenuEntryKind::cut:
        edit(win, WEBKIT_EDITING_COMMAND_CUT);
        break;
      case MenuEntryKind::copy:
        edit(win, WEBKIT_EDITING_COMMAND_COPY);
        break;
      case MenuEntryKind::paste:
        edit(win, WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case MenuEntryKind::select_all:
        edit(win, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case MenuEntryKind::minimize:
        if (win) gtk_window_iconify(win);
        break;
      case MenuEntryKind::close_window:
        if (win) gtk_window_close(win);  // an ordinary close request
        break;
      default:
        break;  // services, hide others, show all: nothing on this desktop
    }
  }

 private:
  // Separators never get here from install, which adds them without a label. A kind with no case
  // would get an empty label.
  static std::string text_of(const MenuEntry& e) {
    switch (e.kind) {
      case MenuEntryKind::item:
        return e.item.text;
      case MenuEntryKind::about:
        return "_About";
      case MenuEntryKind::services:
        return "Services";
      case MenuEntryKind::hide:
        return "_Hide";
      case MenuEntryKind::hide_others:
        return "Hide Others";
      case MenuEntryKind::show_all:
        return "Show All";
      case MenuEntryKind::quit:
        return "_Quit";
      case MenuEntryKind::undo:
        return "_Undo";
      case MenuEntryKind::redo:
        return "_Redo";
      case MenuEntryKind::cut:
        return "Cu_t";
      case MenuEntryKind::copy:
        return "_Copy";
      case MenuEntryKind::paste:
        return "_Paste";
      case MenuEntryKind::select_all:
        return "Select _All";
      case MenuEntryKind::minimize:
        return "_Minimize";
      case MenuEntryKind::close_window:
        return "Close";
      case MenuEntryKind::separator:
        break;
    }
    return {};
  }

  // Prefers the active window, else the first one with a native handle, so an entry still has a
  // target when none is active. Null without a hook or such a window.
  GtkWindow* active_window() {
    if (!hooks_.windows) return nullptr;
    GtkWindow* first = nullptr;
    for (const auto& w : hooks_.windows()) {
      auto* gw = static_cast<GtkWindow*>(w ? w->native_handle() : nullptr);
      if (!gw) continue;
      if (gtk_window_is_active(gw)) return gw;
      if (!first) first = gw;
    }
    return first;
  }

  static void edit(GtkWindow* win, const char* command) {
    if (!win) return;
    GtkWidget* focus = gtk_window_get_focus(win);
    // The command goes only to a focused web view; with the focus on another widget, or on none,
    // nothing happens.
    if (focus && WEBKIT_IS_WEB_VIEW(focus)) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
  }

  AppMenuHooks hooks_;
  std::function<void(const std::string&)> on_item_;
  GtkAccelGroup* accel_ = nullptr;
  GtkAccelGroup* window_accel_ = nullptr;
  GtkWidget* bar_ = nullptr;
};

}  // namespace

std::unique_ptr<AppMenuBackend> make_gtk_app_menu(AppMenuHooks hooks) {
  return std::make_unique<GtkAppMenu>(std::move(hooks));
}

}  // namespace platform::linux_impl
