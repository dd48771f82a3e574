// Icon decoding and PNG encoding with gdk-pixbuf; file-type icon names from GIO. No GTK calls, so any
// thread may use it.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/apps/key_file.hpp"

namespace platform {

namespace {

// Takes over `err` and frees it, so the caller must not use it afterwards; a null `err` still
// gives a text.
std::string take_error(GError* err) {
  std::string m = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

bool has_suffix(const std::string& s, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  return s.size() >= n && g_ascii_strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// gtk-icon-theme-name of the user's GTK 3 settings file, if any.
std::string theme_from_settings_ini() {
  // A missing or unreadable file gives an empty name, which makes theme_name go on to GSettings.
  auto file = glib_key_files().read(std::string(g_get_user_config_dir()) + "/gtk-3.0/settings.ini");
  if (!file) return {};
  std::string v = (*file)->string("Settings", "gtk-icon-theme-name").value_or("");
  // Quotes carried over from gtkrc-2.0 files are not part of the name.
  v.erase(0, v.find_first_not_of(" \t\""));
  // A value of nothing but blanks and quotes is already empty here: find_last_not_of gives npos,
  // and npos + 1 wraps to 0.
  v.erase(v.find_last_not_of(" \t\"") + 1);
  return v;
}

class PixbufIconImages final : public IconImages {
 public:
  util::Result<RgbaImage> load(const std::string& file, int size) override {
    GError* err = nullptr;
    // SVG files are rendered to fit a size x size box with their proportions kept, so one side may
    // come out shorter. Other formats are decoded at their own dimensions and `size` has no effect
    // on them.
    GdkPixbuf* raw = has_suffix(file, ".svg") || has_suffix(file, ".svgz")
                         ? gdk_pixbuf_new_from_file_at_scale(file.c_str(), size, size, TRUE, &err)
                         : gdk_pixbuf_new_from_file(file.c_str(), &err);
    if (!raw) return take_error(err);
    // This makes a new pixbuf even when the image already has alpha, so `raw` can be released at
    // once. With FALSE, no colour is turned transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(raw, FALSE, 0, 0, 0);
    g_object_unref(raw);
    if (!rgba) return std::string("cannot convert the image to RGBA");
    RgbaImage out;
    out.width = gdk_pixbuf_get_width(rgba);
    out.height = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // Pixbuf rows may be padded to a longer stride, while `out.pixels` is packed at width * 4
    // bytes a row, so rows are copied one by one. `px` points into `rgba`, which therefore has to
    // outlive the loop.
    for (int y = 0; y < out.height; ++y)
      std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.width * 4,
                  px + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(out.width) * 4);
    g_object_unref(rgba);
    return out;
  }

  std::vector<std::string> icon_names_for_file(const std::string& path) override {
    std::vector<std::string> names;
    GFile* f = g_file_new_for_path(path.c_str());
    GFileInfo* info = g_file_query_info(f, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    g_object_unref(f);
    if (!info) return names;
    // Borrowed from `info`, as are its names, so the names are copied before `info` is released.
    GIcon* icon = g_file_info_get_icon(info);
    if (icon && G_IS_THEMED_ICON(icon))
      for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); n && *n; ++n) names.emplace_back(*n);
    g_object_unref(info);
    return names;
  }

  std::string theme_name() override {
    if (std::string t = theme_from_settings_ini(); !t.empty()) return t;
    // g_settings_new aborts the process when the schema is not installed, and so does reading a
    // key the schema lacks. Both are therefore looked up before the setting is read.
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (GSettingsSchema* schema =
            src ? g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE) : nullptr) {
      bool has = g_settings_schema_has_key(schema, "icon-theme");
      g_settings_schema_unref(schema);
      if (has) {
        GSettings* s = g_settings_new("org.gnome.desktop.interface");
        gchar* v = g_settings_get_string(s, "icon-theme");
        std::string t = v ? v : "";
        g_free(v);
        g_object_unref(s);
        if (!t.empty()) return t;
      }
    }
    return "hicolor";
  }

  util::Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) override {
    if (image.width < 1 || image.height < 1) return std::string("empty image");
    // The pixbuf borrows the caller's pixels without a copy or a destroy function. `image.pixels`
    // must hold width * height * 4 bytes, packed without row padding, and stay unchanged until the
    // pixbuf is released.
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                              image.height, image.width * 4, nullptr, nullptr);
    gchar* buf = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", &err, nullptr);
    g_object_unref(pix);
    if (!ok) return take_error(err);
    std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buf), reinterpret_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return out;
  }
};

}  // namespace

IconImages& pixbuf_icon_images() {
  static PixbufIconImages i;
  return i;
}

}  // namespace platform
