// The default-handler opener over GIO. Application entries are launched (not opened as text),
// executable programs are run, everything else goes to the handler of its URI scheme or file type.
#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "platform/linux/actions_desktop.hpp"

namespace platform {

namespace {

// unique_ptr skips its deleter for a null pointer, so a call that set no error frees nothing.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

template <class T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, GObjectUnref<T>>;

// Takes ownership of `raw` and frees it on either outcome; the message is copied into the result
// before that happens.
util::Result<void> from(gboolean ok, GError* raw) {
  ErrorPtr err(raw);
  if (ok) return {};
  return std::string(err ? err->message : "unknown error");
}

bool is_program(const std::string& path) {
  // Folders usually carry the execute bit too, so they are ruled out first.
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) || !g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE))
    return false;
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  // gcount tells how much was really read: a two-byte file can still match "#!", while the ELF
  // mark needs all four bytes. The literal is split because E is a hex digit and would otherwise
  // be read as part of the \x7f escape.
  return (in.gcount() == 4 && std::memcmp(head,
                                          "\x7f"
                                          "ELF",
                                          4) == 0) ||
         (in.gcount() >= 2 && head[0] == '#' && head[1] == '!');
}

class GioLauncher final : public Launcher {
 public:
  util::Result<void> open_url(std::string_view target) override { return open(std::string(target)); }
  util::Result<void> open_path(std::string_view target) override { return open(std::string(target)); }

  util::Result<void> spawn_detached(const std::vector<std::string>& argv) override {
    if (argv.empty()) return std::string("no program given");
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, which must stay alive until the spawn call
    // returns. GLib's signature wants non-const pointers, hence the cast, and the list must end in
    // a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    GError* err = nullptr;
    // Without DO_NOT_REAP_CHILD GLib double-forks, so the child never lingers as a zombie of ours.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    gboolean ok = g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, &err);
    return from(ok, err);
  }

 private:
  util::Result<void> open(const std::string& target) {
    if (target.empty()) return std::string("nothing to open");
    // The scheme is null for a plain path such as /tmp/a.txt and "mailto" for a mail address link.
    // A file URI, in whatever letter case, joins the path route below so that it gets the same
    // entry and program checks.
    char* scheme = g_uri_parse_scheme(target.c_str());
    bool is_uri = scheme != nullptr;
    bool is_file_uri = scheme && g_ascii_strcasecmp(scheme, "file") == 0;
    g_free(scheme);
    if (is_uri && !is_file_uri) {
      GError* err = nullptr;
      return from(g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err), err);
    }
    Ref<GFile> file(is_file_uri ? g_file_new_for_uri(target.c_str()) : g_file_new_for_path(target.c_str()));
    GError* err = nullptr;
    // Asking for the type also proves that the target exists: a missing file ends here with the
    // system's message, before a handler is started. Links are followed, so the type is that of
    // the link's target.
    Ref<GFileInfo> info(
        g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, &err));
    if (!info) return from(false, err);
    // GIO returns null for a file without a local path; the empty string then skips the entry and
    // program steps and leaves the target to its handler.
    char* p = g_file_get_path(file.get());
    std::string path = p ? p : "";
    g_free(p);
    // The type check keeps a folder whose name ends in .desktop out of this branch.
    if (!path.empty() && g_str_has_suffix(path.c_str(), ".desktop") &&
        g_file_info_get_file_type(info.get()) == G_FILE_TYPE_REGULAR) {
      Ref<GDesktopAppInfo> app(g_desktop_app_info_new_from_filename(path.c_str()));
      if (!app) return fmt::format("not a valid application entry: {}", path);
      GError* e = nullptr;
      return from(g_app_info_launch(G_APP_INFO(app.get()), nullptr, nullptr, &e), e);
    }
    // GIO makes a local path absolute, so the spawn runs exactly this file and does not search
    // PATH for its name.
    if (!path.empty() && is_program(path)) return spawn_detached({path});
    // The handler lookup needs a URI, so a plain path is converted here with its special
    // characters escaped, a space becoming %20.
    char* uri = g_file_get_uri(file.get());
    std::string u = uri;
    g_free(uri);
    GError* e = nullptr;
    return from(g_app_info_launch_default_for_uri(u.c_str(), nullptr, &e), e);
  }
};

}  // namespace

Launcher& gio_launcher() {
  // Built on the first call, which C++ guards against concurrent callers; the object holds no
  // state of its own.
  static GioLauncher l;
  return l;
}

}  // namespace platform
