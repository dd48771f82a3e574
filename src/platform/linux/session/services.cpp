/*
 * Desktop services for Linux, each a small class in the unnamed namespace that callers reach only
 * through the make_ functions at the end. Autostart and link handling both keep their state in
 * desktop entries, written through the same escaping helpers and the same atomic write. Exit and
 * restart share one order: the caller's hook, then a flush of the C streams, then the end of the
 * process image. Links from the launch are stored at construction, while later ones replace them
 * and are then announced.
 */
#include "platform/linux/session/services.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.hpp"
#include "platform/install_layout.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/apps/key_file.hpp"
#include "util/atomic_file.hpp"

namespace platform::linux_impl {
namespace fs = std::filesystem;

namespace {

util::Result<void> fail(std::string text) { return util::err<void>(std::move(text)); }

util::Result<std::string> text(std::string t) { return util::ok(std::move(t)); }
util::Result<std::string> text_error(std::string e) { return util::err<std::string>(std::move(e)); }

// Takes over `err`: the message is copied before the error that owns it is freed. On success GLib
// leaves the error unset, so there is nothing to free.
util::Result<void> from_gerror(gboolean ok, GError* err) {
  if (ok) return {};
  std::string msg = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return fail(msg);
}

// Desktop entry values: a backslash, newline, tab or return is escaped.
std::string entry_escape(const std::string& s) {
  // A value ends at its line break, so a raw newline in a name would begin a new key. With the
  // escape, a name of "A", newline, "B" stays on one line as A\nB.
  std::string o;
  for (char c : s) {
    if (c == '\\')
      o += "\\\\";
    else if (c == '\n')
      o += "\\n";
    else if (c == '\t')
      o += "\\t";
    else if (c == '\r')
      o += "\\r";
    else
      o += c;
  }
  return o;
}

// An Exec argument: quoted, with the characters that desktop entries reserve escaped.
std::string exec_quote(const std::string& arg) {
  std::string o = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') o += '\\';
    o += c;
  }
  // Two layers apply in this order, because a reader undoes them in reverse: first the value's
  // escapes, then the argument's quoting. For a$b the loop gives "a\$b" and entry_escape doubles
  // the backslash, so the file holds "a\\$b". A single backslash in the path ends up as four.
  return entry_escape(o + "\"");
}

// Creates missing parent folders first; folders that exist already are no error. The result is
// readable by everyone and writable by its owner.
util::Result<void> write_file_atomic(const fs::path& p, const std::string& content) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail(ec.message());
  auto w = util::write_file_atomic(p, content, 0644);
  if (!w) return fail(w.error().text());
  return {};
}

class GioOpener final : public Opener {
 public:
  util::Result<void> open_url(const std::string& url) override { return gio_launcher().open_url(url); }
  util::Result<void> open_path(const std::string& path) override { return gio_launcher().open_path(path); }
  util::Result<void> reveal_item(const std::string& path) override {
    GFile* f = g_file_new_for_path(path.c_str());
    // ShowItems takes URIs, not paths, and GIO percent-encodes what a URI can't hold, such as a
    // space.
    gchar* uri = g_file_get_uri(f);
    g_object_unref(f);
    std::string u = uri;
    g_free(uri);
    // The file manager's ShowItems selects the item; without one, its folder opens.
    GError* err = nullptr;
    // This is GIO's shared connection, so the unref further down drops only our reference and
    // leaves the bus open for other users in the process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus) {
      const gchar* uris[] = {u.c_str(), nullptr};
      // The call blocks for up to 3 seconds. It doesn't start a file manager that isn't running,
      // and since no error is asked for, each failure shows as a null reply and falls through to
      // opening the folder.
      GVariant* r =
          g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, nullptr);
      g_object_unref(bus);
      if (r) {
        g_variant_unref(r);
        return {};
      }
    } else if (err) {
      g_error_free(err);
    }
    // For /home/u/a.txt this opens /home/u, without selecting the file.
    return gio_launcher().open_path(fs::path(path).parent_path().string());
  }
};

class LibNotify final : public Notifier {
 public:
  LibNotify(std::string name, std::string desktop_entry)
      : name_(std::move(name)), desktop_entry_(std::move(desktop_entry)) {}
  util::Result<void> notify(const std::string& title, const std::string& body) override {
    std::lock_guard l(m_);
    // libnotify's set-up is global to the process, so the lock covers the check and the call
    // together. It is done at the first notification, and a failure is tried again at the next
    // one.
    if (!notify_is_initted() && !notify_init(name_.c_str())) return fail("notifications unavailable");
    // A body may carry a phone's own name: a server that reads markup in it gets it as plain text.
    std::string text = body;
    if (server_reads_markup()) {
      // "A < B" would otherwise be read as the start of a tag. Only the body is escaped; the title
      // goes out as given.
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      text = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
    // The notification server takes the program's name and icon from its desktop entry.
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    GError* err = nullptr;
    gboolean ok = notify_notification_show(n, &err);
    g_object_unref(n);
    return from_gerror(ok, err);
  }
  // No permission is asked for or looked up here; a notification that can't be shown is reported
  // by notify() instead.
  bool permission_granted() override { return true; }

 private:
  static bool server_reads_markup() {
    // The list and its strings are ours to free. It is fetched anew for each notification, so a
    // replaced server is noticed; an empty list counts as a server that reads no markup.
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next) markup = markup || g_strcmp0(static_cast<char*>(c->data), "body-markup") == 0;
    g_list_free_full(caps, g_free);
    return markup;
  }

  std::mutex m_;
  std::string name_;
  std::string desktop_entry_;
};

// The entry file itself is the setting: nothing is cached, so a change made by the desktop between
// two calls is seen.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(fs::path config, std::string id, std::string name, fs::path exe)
      : file_(config / "autostart" / (id + ".desktop")), name_(std::move(name)), exe_(std::move(exe)) {}
  // TryExec: once the program is removed, the session skips the entry instead of failing to start it.
  util::Result<void> enable() override {
    // Exec is a command line and needs quoting, while TryExec is a plain path and gets only the
    // value's escapes. The whole file is written anew, which also undoes a desktop's own switching
    // off.
    std::string content = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_escape(name_) +
                          "\nComment=" + entry_escape(name_) + " start at login\nExec=" + exec_quote(exe_.string()) +
                          "\nTryExec=" + entry_escape(exe_.string()) +
                          "\nStartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return write_file_atomic(file_, content);
  }
  util::Result<void> disable() override {
    std::error_code ec;
    // Removing a file that isn't there sets no error, so disabling twice succeeds.
    fs::remove(file_, ec);
    if (ec) return fail(ec.message());
    return {};
  }
  util::Result<bool> is_enabled() override {
    std::error_code ec;
    bool e = fs::exists(file_, ec);
    if (ec) return util::err<bool>(ec.message());
    if (!e) return false;
    // A desktop that switched the entry off writes Hidden=true or the GNOME flag false.
    auto entry = glib_key_files().read(file_.string());
    // The file exists but can't be parsed here, so its presence alone decides.
    if (!entry) return true;
    const KeyFile& file = **entry;
    // Either key is enough to switch the entry off. enable() writes no Hidden and sets the GNOME
    // flag true, so a fresh entry reads as enabled.
    return !(file.boolean("Desktop Entry", "Hidden") == true ||
             file.boolean("Desktop Entry", "X-GNOME-Autostart-enabled") == false);
  }

 private:
  fs::path file_;
  std::string name_;
  fs::path exe_;
};

// Ends or replaces the process without unwinding: destructors of live objects and atexit handlers
// don't run on either path, so whatever must be saved belongs in the hook.
class Process final : public ProcessControl {
 public:
  Process(std::vector<std::string> argv, std::function<void()> before)
      : argv_(std::move(argv)), before_(std::move(before)) {}
  [[noreturn]] void exit(int code) override {
    if (before_) before_();
    // _Exit doesn't flush the C streams, so output still in their buffers would be lost without
    // this. It follows the hook so that what the hook prints is written too.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  [[noreturn]] void restart() override {
    if (before_) before_();
    std::fflush(nullptr);
    std::vector<char*> args;
    // The pointers lead into argv_, which isn't changed before execv reads them. Its first element
    // becomes the new program's argv[0], and the array must end in null.
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    // Descriptors are close-on-exec, so the new image takes over the single-instance socket.
    auto exe = current_exe();
    ::execv(exe.c_str(), args.data());
    // Reached only when execv fails, since on success it doesn't return. The hook has already run
    // by then, so the process ends instead of carrying on.
    std::_Exit(1);
  }

 private:
  std::vector<std::string> argv_;
  std::function<void()> before_;
};

class DeepLinksImpl final : public LinuxDeepLinks {
 public:
  DeepLinksImpl(std::string scheme, const std::vector<std::string>& args,
                std::function<void(const std::vector<std::string>&)> announce)
      : scheme_(std::move(scheme)), announce_(std::move(announce)) {
    // Links from the launch are only stored, not announced; the owner fetches them with current().
    current_ = pick(args);
  }
  std::vector<std::string> current() override {
    std::lock_guard l(m_);
    return current_;
  }
  void handle_arguments(const std::vector<std::string>& args) override {
    auto links = pick(args);
    // A later launch without links leaves the stored ones as they were and announces nothing.
    if (links.empty()) return;
    {
      // The lock ends with this block, before the callback runs. The mutex isn't recursive, so a
      // callback that calls current() would deadlock if it were still held.
      std::lock_guard l(m_);
      current_ = links;
    }
    if (announce_) announce_(links);
  }
  util::Result<std::string> register_handler(const HandlerPlaces& places, const std::string& id,
                                             const std::string& name, const fs::path& exe) override {
    const std::string file_name = id + ".desktop";
    fs::path user_entry = places.data_home / "applications" / file_name;
    std::string outcome;
    if (installed_entry(places.system_data_dirs, file_name)) {
      // The installed entry names the link type; a run-time entry of ours would only shadow it.
      std::ifstream in(user_entry);
      // A missing file reads as empty text, which the check below takes as nothing to remove.
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::error_code ec;
      if (!old.empty() && generated_entry(old) && fs::remove(user_entry, ec)) outcome = "run-time entry removed; ";
    } else {
      std::string content = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_escape(name) +
                            "\nExec=" + exec_quote(exe.string()) +
                            " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + link_type() +
                            ";\nStartupWMClass=vorpane\n" + kGeneratedMark + "\n";
      std::ifstream in(user_entry);
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The whole text is compared: a program that moved or got a new name rewrites the entry,
      // while an ordinary start leaves the file alone.
      if (old != content)
        if (auto r = write_file_atomic(user_entry, content); !r) return text_error(r.error());
    }
    // Only the first start makes the program the links' handler: a handler the user picked later stays.
    std::error_code ec;
    // The marker is checked after the entry work above, so the entry is kept up to date at each
    // start even when the handler is no longer touched.
    if (fs::exists(places.claim_marker, ec)) return text(outcome + "handler left as chosen");
    // A file written just now may not be in GIO's index yet: the run-time entry is read by name.
    GDesktopAppInfo* info = fs::exists(user_entry, ec) ? g_desktop_app_info_new_from_filename(user_entry.c_str())
                                                       : g_desktop_app_info_new(file_name.c_str());
    // GIO gives null for an entry it can't load. No marker is written then, so the next start
    // tries again.
    if (!info) return text_error("no desktop entry " + file_name);
    GError* err = nullptr;
    gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), link_type().c_str(), &err);
    g_object_unref(info);
    if (auto r = from_gerror(ok, err); !r) return text_error(r.error());
    // Written last, once the handler is set: written earlier, a failed attempt would count as the
    // one claim and never be repeated.
    if (auto r = write_file_atomic(places.claim_marker, ""); !r) return text_error(r.error());
    return text(outcome + "handler set");
  }

 private:
  std::vector<std::string> pick(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    std::string prefix = scheme_ + "://";
    for (const auto& a : args)
      if (a.rfind(prefix, 0) == 0) out.push_back(a);
    return out;
  }
  std::string link_type() const { return "x-scheme-handler/" + scheme_; }

  // Errors are dropped on purpose of the search: a folder that can't be read counts as one without
  // the entry, and the next is tried.
  static bool installed_entry(const std::vector<fs::path>& dirs, const std::string& file_name) {
    std::error_code ec;
    for (const auto& d : dirs)
      if (fs::is_regular_file(d / "applications" / file_name, ec)) return true;
    return false;
  }

  // Ours to remove: carries the mark, or has exactly the form earlier versions wrote. A copy the
  // user edited (a menu editor writes one of the same name) is neither.
  bool generated_entry(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (const auto& l : lines)
      if (l == kGeneratedMark) return true;
    // The form without the mark, in its exact order. Items ending in "=" stand for lines whose
    // value varies; the others must match in full.
    const std::vector<std::string> earlier = {"[Desktop Entry]",
                                              "Type=Application",
                                              "Version=1.0",
                                              "Name=",
                                              "Exec=",
                                              "Terminal=false",
                                              "NoDisplay=true",
                                              "MimeType=" + link_type() + ";",
                                              "StartupWMClass=vorpane"};
    // A tenth line, such as an added Icon=, is enough to make the file the user's own.
    if (lines.size() != earlier.size()) return false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bool prefix_only = earlier[i].back() == '=';
      // Name=Foo passes against "Name=", while Terminal=true fails against "Terminal=false".
      if (prefix_only ? lines[i].rfind(earlier[i], 0) != 0 : lines[i] != earlier[i]) return false;
    }
    return true;
  }

  static constexpr const char* kGeneratedMark = "X-Vorpane-Generated=true";
  std::string scheme_;
  std::function<void(const std::vector<std::string>&)> announce_;
  // Guards current_ alone; the scheme and the callback don't change after construction.
  std::mutex m_;
  std::vector<std::string> current_;
};

}  // namespace

fs::path current_exe() { return install_layout::current_exe(); }

std::unique_ptr<Opener> make_opener() { return std::make_unique<GioOpener>(); }
std::unique_ptr<Notifier> make_libnotify(const std::string& app_name, const std::string& desktop_entry) {
  return std::make_unique<LibNotify>(app_name, desktop_entry);
}
std::unique_ptr<Autostart> make_xdg_autostart(fs::path config_home, std::string id, std::string product_name,
                                              fs::path exe) {
  return std::make_unique<XdgAutostart>(std::move(config_home), std::move(id), std::move(product_name), std::move(exe));
}
std::unique_ptr<ProcessControl> make_process_control(std::vector<std::string> argv, std::function<void()> before_exit) {
  return std::make_unique<Process>(std::move(argv), std::move(before_exit));
}
// The launch arguments are searched during this call and not kept; only the matching links are
// copied.
std::unique_ptr<LinuxDeepLinks> make_deep_links(std::string scheme, const std::vector<std::string>& launch_args,
                                                std::function<void(const std::vector<std::string>&)> announce) {
  return std::make_unique<DeepLinksImpl>(std::move(scheme), launch_args, std::move(announce));
}

}  // namespace platform::linux_impl
