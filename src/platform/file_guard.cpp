/*
 * Opens files for the program while refusing places that hold secrets, and judges the file reached
 * rather than the text it was asked for. GuardFolders::desktop collects the folders from the
 * account and the environment, and DenyList expands them into prefixes in one comparison form.
 * open_checked first gets a descriptor that gives no access to the contents, asks the kernel for
 * its path, and tests that path and the link count against the list. Only then does it reopen the
 * same file for reading, through the descriptor, so a name exchanged in the meantime cannot change
 * the outcome.
 */
#include "platform/file_guard.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>

#include "platform/paths.hpp"
#include "util/text.hpp"

namespace platform::files {

namespace {

// Put into the list as they stand, so they must already be in the form `comparable` produces:
// lower-case, with no trailing separator.
constexpr std::array<std::string_view, 6> kDeniedAbsolute = {
    "/etc/ssh", "/private/etc/ssh", "/var/db/sudo", "/private/var/db/sudo", "/proc", "/sys"};

// The kind of root an entry hangs from. One kind can stand for several folders, and each entry is
// repeated beneath every one of them.
enum class Base { home, config, data, cache, state };
struct Denied {
  Base base;
  std::string_view entry;  // lower-case
};

// Key folders, the stores of macOS desktops, CLI credentials, browser, mail and messenger profiles,
// keyrings and wallets, certificate stores, token files, the X session's cookie, and this program's
// logs and web view cache.
constexpr std::array<Denied, 57> kDenied = {{
    {Base::home, ".ssh"},
    {Base::home, ".aws"},
    {Base::home, ".gnupg"},
    {Base::home, "library/keychains"},
    {Base::home, "library/cookies"},
    {Base::home, "library/application support/google/chrome"},
    {Base::home, "library/application support/firefox"},
    {Base::home, "library/safari"},
    {Base::home, ".claude/.credentials.json"},
    {Base::home, ".mozilla"},
    {Base::home, ".thunderbird"},
    {Base::home, "snap/firefox"},
    {Base::home, "snap/chromium"},
    {Base::home, ".var/app/org.mozilla.firefox"},
    {Base::home, ".var/app/com.google.chrome"},
    {Base::home, ".var/app/org.chromium.chromium"},
    {Base::home, ".pki"},
    {Base::home, ".password-store"},
    {Base::home, ".netrc"},
    {Base::home, ".git-credentials"},
    {Base::home, ".docker"},
    {Base::home, ".kube"},
    {Base::home, ".kde/share/apps/kwallet"},
    {Base::config, "google-chrome"},
    {Base::config, "google-chrome-beta"},
    {Base::config, "google-chrome-unstable"},
    {Base::config, "chromium"},
    {Base::config, "bravesoftware"},
    {Base::config, "microsoft-edge"},
    {Base::config, "vivaldi"},
    {Base::config, "opera"},
    {Base::config, "gh/hosts.yml"},
    {Base::config, "discord"},
    {Base::config, "kwalletrc"},
    {Base::data, "keyrings"},
    {Base::data, "kwalletd"},
    {Base::cache, "vorpane/webview"},
    {Base::state, "vorpane"},
    {Base::home, ".local/state/vorpane"},  // the log folder is always beneath the home
    {Base::home, ".cache/vorpane/webview"},
    {Base::home, ".npmrc"},
    {Base::home, ".pypirc"},
    {Base::home, ".cargo/credentials.toml"},
    {Base::home, ".cargo/credentials"},  // the name older versions of cargo write
    {Base::home, ".vault-token"},
    {Base::home, ".azure"},
    {Base::home, ".xauthority"},
    {Base::home, ".telegramdesktop"},
    {Base::home, ".var/app/org.telegram.desktop"},
    {Base::home, "snap/telegram-desktop"},
    {Base::home, ".var/app/org.signal.signal"},
    {Base::home, "snap/signal-desktop"},
    {Base::config, "gcloud"},
    {Base::config, "rclone"},
    {Base::config, "signal"},
    {Base::data, "telegramdesktop"},
    {Base::data, "fish/fish_history"},
}};

// A shell's history in a home folder: ".bash_history", ".zsh_history", ".python_history", ...
bool history_file(std::string_view name) {
  // At least one character must stand between the dot and the suffix: ".a_history" has 10
  // characters and passes the test for more than 9, "._history" has 9 and does not.
  constexpr std::string_view kSuffix = "_history";
  return name.size() > kSuffix.size() + 1 && name.front() == '.' &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// A Kerberos ticket cache wherever it lies: the file "krb5cc_<uid>..." or the folder "krb5cc".
bool ticket_cache(std::string_view name) { return name == "krb5cc" || name.rfind("krb5cc_", 0) == 0; }

// The comparison form: lexically normal, lossy UTF-8, lower-case, "/" separators, no
// extended-length prefix, no trailing separator.
std::string comparable(const fs::path& p) {
  // Both the list and the tested paths go through here, so "/home/User/.SSH/" and
  // "/home/user/.ssh" compare equal. Comparing a raw path with a list entry would miss such
  // matches.
  std::string s = util::text::to_lower(util::text::lossy_utf8(p.lexically_normal().string()));
  // Must come before the separators are replaced, because the prefix is recognised by its
  // backslashes.
  if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Matches whole components: "/home/u/.ssh" covers itself and "/home/u/.ssh/id" but not
// "/home/u/.sshx". An empty prefix covers nothing, which lets an empty `except` mean no exception.
// The root needs its own case because no second slash follows it.
bool within(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return false;
  if (prefix == "/") return !path.empty() && path.front() == '/';
  return path.substr(0, prefix.size()) == prefix && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The written form and, when it differs, the canonical form of an existing folder.
std::vector<fs::path> both_forms(const fs::path& p) {
  std::vector<fs::path> out{p};
  std::error_code ec;
  // Tested paths come from the kernel with links resolved, so a home "/home/u" that links to
  // "/data/u" is found only by its canonical form. A folder that does not exist keeps just the
  // written one.
  fs::path c = fs::canonical(p, ec);
  if (!ec && c != p) out.push_back(c);
  return out;
}

// A root of "/" adds nothing, giving "/.ssh" instead of "//.ssh", which would never match.
std::string join(const std::string& base, std::string_view entry) {
  return (base == "/" ? "" : base) + "/" + std::string(entry);
}

std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return fs::path(v);  // the XDG rules ignore relative values
  return std::nullopt;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

using Out = boost::system::result<Opened, OpenFailure>;
Out fail(int e) { return Out(boost::system::in_place_error, OpenFailure{false, errno_text(e)}); }
// A refusal sets the flag and carries no text; other failures carry the system's message.
Out denied() { return Out(boost::system::in_place_error, OpenFailure{true, {}}); }

// Sole owner of a descriptor, with -1 for none. The early returns of `walk` and open_checked rely
// on it to close what they opened; `release` hands the descriptor on.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// With O_PATH, O_NOFOLLOW opens a link itself instead of failing, which is how `walk` can inspect
// and read it. O_PATH also avoids the side effects of really opening a device or a pipe.
constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// `walk`'s error when the path passes through /proc or /sys, wherever they are mounted.
constexpr int kThroughKernelFiles = -1;

// Goes by the file system's type, so the answer does not depend on the folder it is mounted on.
bool kernel_files(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}
// Ends link cycles: the 40th link is still followed, the 41st fails with ELOOP.
constexpr int kMaxLinks = 40;

// The whole path in one call, refused by the kernel as soon as any component is a link.
int open_without_links(std::string_view path) {
  // The kernel rejects values it does not know in this structure, so it starts zeroed. The path
  // must not be empty, as its first character is read below; open_checked sees to that.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // A relative path that never climbs stays beneath the working folder.
  const bool climbs = path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string_view::npos ||
                      (path.size() >= 3 && path.substr(path.size() - 3) == "/..");
  // RESOLVE_BENEATH would make a path that climbs above the working folder fail, so those go
  // without it.
  if (path.front() != '/' && !climbs) how.resolve |= RESOLVE_BENEATH;
  std::string p(path);
  // Any failure, including a kernel without this call, gives -1, and open_checked then tries
  // `walk`.
  long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// One component at a time beneath the folder reached so far, each opened with O_NOFOLLOW; a link
// is read and its text put in front of the components still to go (absolute: from "/").
int walk(std::string_view path, int& error) {
  std::deque<std::string> todo;
  // Splits at slashes and drops empty pieces, so "a//b/" gives "a", "b". The pieces go before what
  // is left: for "a/link/c" with the link's text "../x", the list becomes "..", "x", "c".
  auto push_front = [&todo](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t slash = text.find('/', start);
      if (slash == std::string_view::npos) slash = text.size();
      if (slash > start) parts.emplace_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  // Links are never put here, so ".." in a link's text starts from the folder that holds the link.
  // Keeping the descriptors open lets ".." return to the folder actually passed through, even if
  // it was moved meanwhile.
  std::vector<Fd> stack;  // the folders reached, outermost first
  auto start_at = [&stack, &error](const char* where) {
    stack.clear();
    stack.emplace_back(::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (stack.back().get() < 0) error = errno;
    return stack.back().get() >= 0;
  };
  if (!start_at(!path.empty() && path.front() == '/' ? "/" : ".")) return -1;
  push_front(path);
  // Remembered here because splitting loses the trailing slash, which asks for a folder.
  const bool want_dir = !path.empty() && path.back() == '/';
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() > 1) {
        stack.pop_back();
      } else {
        // At the starting point there is nothing to pop. From "/" this yields "/" again; from the
        // working folder it yields its parent.
        Fd up(::openat(stack.back().get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0) return error = errno, -1;
        stack.back() = std::move(up);
      }
      continue;
    }
    Fd next(::openat(stack.back().get(), name.c_str(), kPathFlags));
    if (next.get() < 0) return error = errno, -1;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return error = errno, -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return error = ELOOP, -1;
      std::string target(PATH_MAX, '\0');
      // An empty name reads the link behind the descriptor itself, the same one fstat has just
      // examined. The result has no terminator, so the buffer is cut to the returned length.
      ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return error = errno, -1;
      target.resize(static_cast<std::size_t>(n));
      if (!target.empty() && target.front() == '/' && !start_at("/")) return -1;
      push_front(target);
      continue;
    }
    // A file may only come last; even "file/.." fails, as it does in the kernel.
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return error = ENOTDIR, -1;
    // Their links ("self", "fd/0", "cwd") lead anywhere by text: nothing beneath them is read.
    if (S_ISDIR(st.st_mode) && kernel_files(next.get())) return error = kThroughKernelFiles, -1;
    stack.push_back(std::move(next));
  }
  struct stat st {};
  if (want_dir && (::fstat(stack.back().get(), &st) != 0 || !S_ISDIR(st.st_mode))) return error = ENOTDIR, -1;
  return stack.back().release();
}

// The kernel's own name for the open file, with links resolved. Pipes, sockets and the like have
// names that do not begin with "/" and give nothing.
std::optional<fs::path> fd_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || target[0] != '/') return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return fs::path(target);
}

}  // namespace

// The account's home comes from the user database and stays listed when HOME points elsewhere;
// HOME is added only if it differs.
GuardFolders GuardFolders::desktop() {
  GuardFolders g;
  if (fs::path account = paths::passwd_home(); !account.empty()) g.homes.push_back(account);
  if (const char* h = std::getenv("HOME");
      h && *h == '/' && std::find(g.homes.begin(), g.homes.end(), fs::path(h)) == g.homes.end())
    g.homes.emplace_back(h);
  const std::pair<const char*, std::vector<fs::path>*> xdg[] = {{"XDG_CONFIG_HOME", &g.config_homes},
                                                                {"XDG_DATA_HOME", &g.data_homes},
                                                                {"XDG_CACHE_HOME", &g.cache_homes},
                                                                {"XDG_STATE_HOME", &g.state_homes}};
  for (auto [name, into] : xdg)
    if (auto d = env_dir(name)) into->push_back(*d);
  if (auto data = paths::app_data_dir()) g.app_data = *data;
  if (auto x = env_dir("XAUTHORITY")) g.files.push_back(*x);
  // FILE:<path>, DIR:<path> or a bare path; other cache types are not files.
  if (const char* k = std::getenv("KRB5CCNAME")) {
    std::string_view v(k);
    // "FILE:/tmp/krb5cc_1000" becomes "/tmp/krb5cc_1000". A value such as "KEYRING:..." keeps its
    // type, does not begin with "/" and is passed over below.
    for (std::string_view type : {"FILE:", "DIR:"})
      if (v.rfind(type, 0) == 0) v.remove_prefix(type.size());
    if (!v.empty() && v.front() == '/') g.files.emplace_back(std::string(v));
  }
  return g;
}

DenyList::DenyList(const GuardFolders& f) {
  for (auto a : kDeniedAbsolute) denied_.push_back({std::string(a), {}});
  // Gives the folders from the environment and the usual ones beneath each home. With "/cfg" as
  // configuration folder and "/home/u" as home, both "/cfg" and "/home/u/.config" are covered, so
  // data left in the usual place stays denied.
  auto roots = [&f](Base base) {
    std::vector<fs::path> out;
    auto add = [&out](const fs::path& p) {
      for (const fs::path& form : both_forms(p))
        if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(form);
    };
    static constexpr std::pair<Base, const char*> kDefaults[] = {{Base::config, ".config"},
                                                                 {Base::data, ".local/share"},
                                                                 {Base::cache, ".cache"},
                                                                 {Base::state, ".local/state"}};
    const std::vector<fs::path>* given = base == Base::config  ? &f.config_homes
                                         : base == Base::data  ? &f.data_homes
                                         : base == Base::cache ? &f.cache_homes
                                         : base == Base::state ? &f.state_homes
                                                               : nullptr;
    if (given)
      for (const fs::path& p : *given) add(p);
    for (const fs::path& home : f.homes) {
      if (base == Base::home) add(home);
      for (auto [b, rel] : kDefaults)
        if (b == base) add(home / rel);
    }
    return out;
  };
  for (Base base : {Base::home, Base::config, Base::data, Base::cache, Base::state}) {
    for (const fs::path& root : roots(base)) {
      const std::string r = comparable(root);
      for (const Denied& d : kDenied)
        if (d.base == base) denied_.push_back({join(r, d.entry), {}});
    }
  }
  for (const fs::path& file : f.files)
    for (const fs::path& form : both_forms(file)) denied_.push_back({comparable(form), {}});
  if (f.app_data) {
    // The program's database, keys and sign-in files; the plug-ins' own folder stays readable.
    for (const fs::path& d : both_forms(*f.app_data)) denied_.push_back({comparable(d), comparable(d / "plugins")});
  }
  // Kept apart from the prefixes: a home as such is readable, but history files and files with
  // several hard links are judged by it.
  for (const fs::path& home : f.homes) {
    for (const fs::path& form : both_forms(home)) homes_.push_back(comparable(form));
    struct stat st {};
    if (::stat(home.c_str(), &st) == 0) home_devices_.push_back(st.st_dev);
  }
}

// Expects an absolute path with links already resolved, as open_checked passes it; the text is
// compared without looking at the disk.
bool DenyList::denies(const fs::path& path) const {
  const std::string p = comparable(path);
  // An exception lifts only its own entry, so a plug-in folder that also lies beneath another
  // denied prefix stays denied.
  for (const auto& d : denied_)
    if (within(p, d.prefix) && !within(p, d.except)) return true;
  // Tests each component, so both "/tmp/krb5cc_1000" and anything inside a folder "krb5cc" are
  // caught.
  for (std::size_t start = 0; start < p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (ticket_cache(std::string_view(p).substr(start, end - start))) return true;
    start = end + 1;
  }
  for (const std::string& h : homes_) {
    if (!within(p, h) || p.size() <= h.size() + 1) continue;
    // Only the first component below the home counts: "/home/u/.bash_history" is denied,
    // "/home/u/work/.bash_history" is not. For a home of "/" one character is skipped, as the
    // slash is the home itself.
    std::string_view rest = std::string_view(p).substr(h == "/" ? 1 : h.size() + 1);
    if (history_file(rest.substr(0, rest.find('/')))) return true;
  }
  return false;
}

// A hard link gives a file a second name, and the path cannot show that the first lies in a denied
// folder. A regular file with more than one name is therefore refused inside a home, and elsewhere
// when this user owns it and it is on the same device as a home, since hard links cannot cross
// devices.
bool DenyList::denies_links(const fs::path& path, const struct stat& st) const {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return false;
  const std::string p = comparable(path);
  for (const std::string& h : homes_)
    if (within(p, h)) return true;
  return st.st_uid == ::getuid() &&
         std::find(home_devices_.begin(), home_devices_.end(), st.st_dev) != home_devices_.end();
}

Opened::~Opened() {
  if (fd_ >= 0) ::close(fd_);
}
Opened::Opened(Opened&& o) noexcept : fd_(std::exchange(o.fd_, -1)), st_(o.st_), path_(std::move(o.path_)) {}
// The descriptor held so far is closed first; without the self-test, assigning an object to itself
// would close the file it still needs.
Opened& Opened::operator=(Opened&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    st_ = o.st_;
    path_ = std::move(o.path_);
  }
  return *this;
}

boost::system::result<Opened, OpenFailure> open_checked(std::string_view path, const DenyList& deny, Access access) {
  // The system calls stop at a NUL, so a path containing one would open something other than the
  // text given.
  if (path.empty() || path.find('\0') != std::string_view::npos) return fail(ENOENT);
  Fd fd(open_without_links(path));
  if (fd.get() < 0) {
    int error = 0;
    // Repeats the attempt component by component whatever the reason for the first failure; this
    // is also where the error to report comes from.
    fd = Fd(walk(path, error));
    if (fd.get() < 0) return error == kThroughKernelFiles ? denied() : fail(error);
  }
  // The first route does not look at file systems, so a path without links into /proc or /sys is
  // caught here.
  if (kernel_files(fd.get())) return denied();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (st.st_nlink == 0 && !S_ISDIR(st.st_mode)) return fail(ENOENT);  // removed since
  auto real = fd_path(fd.get());
  if (!real) return denied();  // not a path of this file system view: nothing to judge it by
  if (deny.denies(*real) || deny.denies_links(*real, st)) return denied();
  // This descriptor serves for the status and the path but cannot be read from.
  if (access == Access::metadata) return Opened(fd.release(), st, std::move(*real));
  // Reopened through the descriptor: the file judged is the file read.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // Read permission is checked here for the first time. O_NONBLOCK keeps a pipe without a writer
  // from blocking the call, and O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd readable(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (readable.get() < 0) return fail(errno);
  struct stat again {};
  if (::fstat(readable.get(), &again) != 0) return fail(errno);
  // Device and inode together identify a file; a mismatch means the judgement above was about
  // another one.
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return denied();
  return Opened(readable.release(), again, std::move(*real));
}

}  // namespace platform::files
