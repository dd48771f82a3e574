// Key files through GKeyFile, which knows the escapes, list separators and locale variants of the
// desktop-entry format.
#include <glib.h>

#include "platform/linux/apps/key_file.hpp"

namespace platform {
namespace {

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct GFreeChars {
  void operator()(gchar* s) const { g_free(s); }
};

std::optional<std::string> take(gchar* s) {
  std::unique_ptr<gchar, GFreeChars> owned(s);
  if (!s) return std::nullopt;
  return std::string(s);
}

class GlibKeyFile final : public KeyFile {
 public:
  explicit GlibKeyFile(GKeyFile* k) : k_(k) {}
  std::optional<std::string> string(std::string_view group, std::string_view key) const override {
    return take(g_key_file_get_string(k_.get(), std::string(group).c_str(), std::string(key).c_str(), nullptr));
  }
  std::optional<std::string> locale_string(std::string_view group, std::string_view key,
                                           std::string_view locale) const override {
    // GLib tries the variants of the given locale in the desktop-entry order. An empty locale would
    // mean the process's own, which is not the language the program shows.
    if (locale.empty()) return string(group, key);
    return take(g_key_file_get_locale_string(k_.get(), std::string(group).c_str(), std::string(key).c_str(),
                                             std::string(locale).c_str(), nullptr));
  }
  std::vector<std::string> list(std::string_view group, std::string_view key) const override {
    gsize n = 0;
    gchar** items =
        g_key_file_get_string_list(k_.get(), std::string(group).c_str(), std::string(key).c_str(), &n, nullptr);
    std::vector<std::string> out;
    for (gsize i = 0; items && i < n; ++i) out.emplace_back(items[i]);
    g_strfreev(items);
    return out;
  }
  std::optional<bool> boolean(std::string_view group, std::string_view key) const override {
    return typed<bool>(group, key, g_key_file_get_boolean);
  }
  std::optional<int> integer(std::string_view group, std::string_view key) const override {
    return typed<int>(group, key, g_key_file_get_integer);
  }

 private:
  // A missing key and a value of another type both read as none.
  template <class T, class Get>
  std::optional<T> typed(std::string_view group, std::string_view key, Get get) const {
    GError* err = nullptr;
    auto v = get(k_.get(), std::string(group).c_str(), std::string(key).c_str(), &err);
    if (err) {
      g_error_free(err);
      return std::nullopt;
    }
    return static_cast<T>(v);
  }

  std::unique_ptr<GKeyFile, KeyFileFree> k_;
};

class GlibKeyFiles final : public KeyFiles {
 public:
  util::Result<std::unique_ptr<KeyFile>> read(const std::string& file, char list_separator) const override {
    std::unique_ptr<GKeyFile, KeyFileFree> k(g_key_file_new());
    g_key_file_set_list_separator(k.get(), list_separator);
    GError* err = nullptr;
    // Every translation is kept: the program's language need not be the process's locale.
    if (!g_key_file_load_from_file(k.get(), file.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, &err)) {
      std::string text = err ? err->message : "cannot read " + file;
      if (err) g_error_free(err);
      return text;
    }
    return std::unique_ptr<KeyFile>(std::make_unique<GlibKeyFile>(k.release()));
  }
};

}  // namespace

const KeyFiles& glib_key_files() {
  static const GlibKeyFiles files;
  return files;
}

}  // namespace platform
