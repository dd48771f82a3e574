/*
 * Shows a status icon with a menu through libayatana-appindicator, and decodes PNG data with
 * GdkPixbuf. Creating a tray writes its pixels to a PNG file in the icon folder, then hands the
 * indicator that file's name. Clicks come back through GTK signal handlers, which reach the tray
 * over a shared pointer cell: the constructor fills it, the destructor empties it, and handlers
 * that find it empty do nothing. The GTK calls belong on the thread that runs GTK's main loop.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/linux/desktop_shell.hpp"

namespace platform::linux_impl {

namespace {

// The host scales the icon; a moderate size keeps the file small.
constexpr int kIconFileSize = 128;

// Holds the indicator and its menu for as long as the icon exists. spec_ is public because the
// signal handlers connected in create() call its on_menu and on_event.
class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(TraySpec spec, AppIndicator* indicator, GtkWidget* menu, std::shared_ptr<IndicatorTray*> self)
      : spec_(std::move(spec)), indicator_(indicator), menu_(menu), self_(std::move(self)) {
    *self_ = this;
  }
  // The cell is emptied first, so that a handler run during the teardown or after it finds no
  // tray.
  ~IndicatorTray() override {
    *self_ = nullptr;
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
  }

  util::Result<void> set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    visible_ = visible;
    return {};
  }
  bool visible() const override { return visible_; }

  TraySpec spec_;

 private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::shared_ptr<IndicatorTray*> self_;  // shared with the menu's handlers, cleared on destruction
  // Matches the ACTIVE status that create() sets just before it builds this object.
  bool visible_ = true;
};

// One for each signal connection. Its copy of the shared pointer keeps the cell alive while the
// handler exists, but not the tray.
struct ItemData {
  std::shared_ptr<IndicatorTray*> tray;
  std::string id;
};

// GLib calls this when it drops the handler's closure, for instance because the menu item was
// destroyed.
void free_item_data(gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }

class IndicatorBackend final : public TrayBackend {
 public:
  explicit IndicatorBackend(std::string dir) : dir_(std::move(dir)) {}

  util::Result<RgbaImage> decode_png(const std::uint8_t* data, std::size_t size) override {
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
    if (!loader) return take_error(err);
    // Closing tells the loader that the data has ended, so a truncated file can pass the write and
    // fail only here.
    if (!gdk_pixbuf_loader_write(loader, data, size, &err) || !gdk_pixbuf_loader_close(loader, &err)) {
      g_object_unref(loader);
      return take_error(err);
    }
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pb) {
      g_object_unref(loader);
      return std::string("no image in the PNG data");
    }
    // The loader owns pb. Both branches yield a reference of our own, which the single unref below
    // releases.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? g_object_ref(pb) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    RgbaImage img;
    img.width = gdk_pixbuf_get_width(rgba);
    img.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    // GdkPixbuf may pad its rows, while the result is packed. At a width of 3, row 2 goes to byte
    // 2 * 3 * 4 = 24 but is read from 2 * stride.
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 4);
    for (int y = 0; y < img.height; ++y)
      std::copy_n(px + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(img.width) * 4,
                  img.pixels.begin() + static_cast<std::ptrdiff_t>(y) * img.width * 4);
    g_object_unref(rgba);
    g_object_unref(loader);
    return img;
  }

  util::Result<std::unique_ptr<TrayIcon>> create(TraySpec spec) override {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return "tray icon folder: " + ec.message();
    ::chmod(dir_.c_str(), 0700);
    // The id keeps the files of several trays apart: "main" gives vorpane-tray-main.png. Two trays
    // with the same id would share one file.
    const std::string icon_name = spec.id.empty() ? "vorpane-tray" : "vorpane-tray-" + spec.id;
    if (auto r = write_icon(spec.icon, dir_ + "/" + icon_name + ".png"); !r) return r.error();

    AppIndicator* ind = app_indicator_new(("vorpane-" + spec.id).c_str(), icon_name.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) return std::string("cannot create the status notifier item");
    // Adds our folder to the places where the icon name is looked up.
    app_indicator_set_icon_theme_path(ind, dir_.c_str());
    app_indicator_set_icon_full(ind, icon_name.c_str(), spec.tooltip.c_str());
    app_indicator_set_title(ind, spec.tooltip.c_str());

    GtkWidget* menu = gtk_menu_new();
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    // Null until the tray is built at the end, since the handlers are connected before it exists.
    auto holder = std::make_shared<IndicatorTray*>(nullptr);
    for (const auto& item : spec.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      // An accelerator that cannot be parsed is left out; its item still appears.
      unsigned key = 0, mods = 0;
      if (!item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods))
        gtk_widget_add_accelerator(w, "activate", accel, key, static_cast<GdkModifierType>(mods), GTK_ACCEL_VISIBLE);
      auto* data = new ItemData{holder, item.id};
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* d = static_cast<ItemData*>(p);
            if (*d->tray && (*d->tray)->spec_.on_menu) (*d->tray)->spec_.on_menu(d->id);
          }),
          data, free_item_data, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    // The menu holds its own reference to the group.
    g_object_unref(accel);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));

    // The host's secondary activation (middle click) acts like the primary click elsewhere: it goes
    // to the icon's event listener rather than to a menu item.
    GtkWidget* activate = gtk_menu_item_new();
    g_signal_connect_data(activate, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                            auto* t = *static_cast<ItemData*>(p)->tray;
                            if (t && t->spec_.on_event) t->spec_.on_event(TrayEvent{TrayEventKind::activate});
                          }),
                          new ItemData{holder, ""}, free_item_data, GConnectFlags(0));
    // The item sits in no menu, so no container takes over its floating reference.
    g_object_ref_sink(activate);
    app_indicator_set_secondary_activate_target(ind, activate);

    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    auto tray = std::make_unique<IndicatorTray>(std::move(spec), ind, menu, holder);
    return std::unique_ptr<TrayIcon>(std::move(tray));
  }

 private:
  // Takes ownership of err, which may be null.
  static std::string take_error(GError* err) {
    std::string e = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return e;
  }

  static util::Result<void> write_icon(const RgbaImage& img, const std::string& path) {
    if (img.width <= 0 || img.height <= 0) return std::string("empty tray icon");
    // Wraps the pixels without a copy, so img has to outlive pb. Rows count as packed: 32 pixels
    // give a stride of 128 bytes.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(img.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height,
                                             img.width * 4, nullptr, nullptr);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, kIconFileSize, kIconFileSize, GDK_INTERP_HYPER);
    g_object_unref(pb);
    if (!scaled) return std::string("cannot scale the tray icon");
    // Written beside the target and renamed over it, so that a reader sees the old icon or the
    // whole new one.
    const std::string tmp = path + ".tmp";
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save(scaled, tmp.c_str(), "png", &err, nullptr);
    g_object_unref(scaled);
    if (!ok) return take_error(err);
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) return "tray icon: " + ec.message();
    return {};
  }

  std::string dir_;
};

}  // namespace

std::unique_ptr<TrayBackend> make_appindicator_tray(std::string icon_dir) {
  return std::make_unique<IndicatorBackend>(std::move(icon_dir));
}

}  // namespace platform::linux_impl
