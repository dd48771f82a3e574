/*
 * Decides by a file lock whether this launch is the first, and passes its arguments over a Unix
 * socket when it is not. claim_single_instance either binds the socket and returns a Listener, or
 * connects to the holder and waits for a one-byte acknowledgement. The Listener accepts on the
 * GLib main context, reads each message on a detached thread and posts the launch back to that
 * context. Both sides compare the peer's uid with their own, and the folder must be private before
 * anything in it is used.
 */
#include "platform/linux/system/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"

namespace platform::linux_impl {

namespace {

// Upper bound for the length a client announces, tested before a buffer of that size is made.
constexpr std::size_t kMaxMessage = 1 << 20;

util::Result<Claim> fail(std::string text) { return util::err<Claim>(std::move(text)); }

// The socket's address: its path, or, when that is too long for an address, the same file named
// through the folder's descriptor.
sockaddr_un address(int dir_fd, const std::filesystem::path& folder, const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = (folder / name).string();
  // sun_path holds 108 bytes on Linux and one is kept for the NUL, so a path of 108 characters or
  // more takes the short form. That form is valid only while dir_fd stays open.
  if (path.size() >= sizeof(a.sun_path)) path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  std::size_t n = std::min(path.size(), sizeof(a.sun_path) - 1);
  std::memcpy(a.sun_path, path.data(), n);
  // The structure was zeroed, so the byte after the copied path is its NUL; the extra one counts
  // it in the address length.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return a;
}

std::string sys_error(std::string_view what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// A folder no other user can enter or write: ours, a folder (not a link), mode 0700 or less.
bool private_folder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

int open_folder(const std::filesystem::path& p) {
  // O_PATH needs no read permission on the folder, and O_NOFOLLOW refuses a link as the last
  // component. Checks made on the descriptor hold for the very folder that later openat and
  // unlinkat calls use.
  return ::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer an
    // error return instead of a SIGPIPE that would end the process.
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all n bytes came, which counts as failure just like an
    // error.
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Bounds each single send or receive, not the exchange as a whole; a call that times out returns
// an error and so ends read_all or write_all.
void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// cwd, then each argument, each ended by NUL; preceded by its length (4 bytes, host order).
bool forward(int fd, const std::vector<std::string>& args) {
  char cwd[4096];
  // When getcwd fails the text is empty but its NUL is still added, so the receiver's first part
  // remains the folder. With folder "/home" and one argument "a" the message is 8 bytes: 5 + 1 for
  // the folder and 1 + 1 for the argument.
  std::string msg = getcwd(cwd, sizeof cwd) ? cwd : "";
  msg.push_back('\0');
  for (const auto& a : args) {
    msg += a;
    msg.push_back('\0');
  }
  auto len = static_cast<std::uint32_t>(msg.size());
  char ack = 0;
  // The acknowledgement comes only after the whole message was read, so true means the holder has
  // the arguments, not that it has acted on them.
  return write_all(fd, &len, 4) && write_all(fd, msg.data(), msg.size()) && read_all(fd, &ack, 1) && ack == 'k';
}

// Owns the listening socket and the lock descriptor. The lock must stay open as long as the object
// lives, since closing it lets another launch become the first.
class Listener final : public SingleInstance {
 public:
  Listener(int fd, int lock_fd) : fd_(fd), lock_fd_(lock_fd) {}
  ~Listener() override {
    // The source holds a raw pointer to this object and watches fd_, so it goes before the
    // descriptor is closed.
    if (source_) g_source_remove(source_);
    ::close(fd_);
    ::close(lock_fd_);
  }
  void start(std::function<void(std::vector<std::string>, std::string)> on_launch) override {
    on_launch_ = std::move(on_launch);
    source_ = g_unix_fd_add(fd_, G_IO_IN, &Listener::on_ready, this);
  }

 private:
  static gboolean on_ready(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return G_SOURCE_CONTINUE;
    ucred cred{};
    socklen_t cl = sizeof cred;
    // The kernel records these credentials when the peer connects, so the client cannot state a
    // uid of its choosing in the message.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != getuid()) {
      ::close(c);
      return G_SOURCE_CONTINUE;
    }
    // Read off the main thread; the launch is handed back to it.
    auto handler = self->on_launch_;
    // The thread gets copies of the descriptor and handler and never touches the Listener, which
    // may be destroyed while a slow client is still being read. The 3 second timeout keeps a
    // silent client from holding the thread.
    std::thread([c, handler] {
      set_timeout(c, 3);
      std::uint32_t len = 0;
      std::string msg;
      bool ok = read_all(c, &len, 4) && len <= kMaxMessage;
      if (ok) {
        msg.resize(len);
        ok = read_all(c, msg.data(), len);
      }
      // Acknowledged before the handler runs, so the other launch can end without waiting for the
      // main thread to be free.
      if (ok) {
        char ack = 'k';
        write_all(c, &ack, 1);
      }
      ::close(c);
      if (!ok) return;
      std::vector<std::string> parts;
      std::size_t start = 0;
      // Each NUL closes one part, so empty arguments survive as empty strings. Bytes after the
      // last NUL belong to no part and are dropped.
      for (std::size_t i = 0; i < msg.size(); ++i)
        if (msg[i] == '\0') {
          parts.emplace_back(msg, start, i - start);
          start = i + 1;
        }
      if (parts.empty()) return;
      std::string cwd = parts.front();
      parts.erase(parts.begin());
      // The idle source takes over this heap object; its destroy callback deletes it once the
      // source is removed.
      auto* job = new std::function<void()>([handler, parts = std::move(parts), cwd = std::move(cwd)] {
        if (handler) handler(parts, cwd);
      });
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }).detach();
    return G_SOURCE_CONTINUE;
  }

  int fd_;
  int lock_fd_;  // its lock says this instance runs, until the process ends
  // Zero until start has been called, which the destructor reads as nothing to remove.
  guint source_ = 0;
  std::function<void(std::vector<std::string>, std::string)> on_launch_;
};

}  // namespace

// Launches find each other by this name, so the same folder text must always give the same result.
// Two spellings of one folder count as two instances.
std::string instance_name(const std::string& data_folder) {
  // FNV-1a: a short stable name per data folder.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data_folder) h = (h ^ c) * 1099511628211ULL;
  // Sixteen hex digits, zero-padded, and the NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return "vorpane-" + std::to_string(getuid()) + "-" + buf;
}

util::Result<std::filesystem::path> instance_folder(const std::optional<std::string>& runtime_dir,
                                                    const std::filesystem::path& fallback) {
  // Only an absolute path is considered; unset, empty or relative values go to the fallback
  // without a warning.
  if (runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/') {
    int fd = open_folder(*runtime_dir);
    const bool ours = fd >= 0 && private_folder(fd);
    if (fd >= 0) ::close(fd);
    if (ours) return util::ok(std::filesystem::path(*runtime_dir));
    vlog::warn(vlog::kRoot, "XDG_RUNTIME_DIR is not a private folder of this user; using our own",
               {vlog::field("folder", *runtime_dir), vlog::field("instead", fallback.string())});
  }
  // Each missing folder made 0700; the last one is made private even when it was there before.
  std::filesystem::path cur;
  for (const auto& part : fallback) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return util::err<std::filesystem::path>(sys_error("cannot create", cur));
  }
  int fd = open_folder(fallback);
  if (fd < 0) return util::err<std::filesystem::path>(sys_error("cannot open", fallback));
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid();
  if (own && (st.st_mode & 077) != 0) {
    // fchmod does not work on an O_PATH descriptor, so the mode is changed through its /proc
    // entry. This still reaches the opened folder even if its path has been renamed or replaced
    // meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ::chmod(self.c_str(), 0700);
  }
  // Looks at the folder afresh, so a chmod that failed above is caught here rather than by its
  // return value.
  const bool ok = private_folder(fd);
  ::close(fd);
  if (!ok) return util::err<std::filesystem::path>(fallback.string() + " is not a private folder of this user");
  return util::ok(fallback);
}

// Returns a Claim holding a Listener for the first instance, an empty Claim once a running one
// took the arguments, or an error. The lock descriptor is closed on each path after it was opened
// except the first, where the Listener takes it over.
util::Result<Claim> claim_single_instance(const std::filesystem::path& folder, const std::string& name,
                                          const std::vector<std::string>& args) {
  int dir_fd = open_folder(folder);
  if (dir_fd < 0) return fail(sys_error("cannot open", folder));
  // Closes the folder on every return. It has to stay open through bind and connect, because the
  // address may name the socket through this descriptor.
  struct DirGuard {
    int fd;
    ~DirGuard() { ::close(fd); }
  } dir_guard{dir_fd};
  if (!private_folder(dir_fd)) return fail(folder.string() + " is not a private folder of this user");

  // Whoever holds the lock runs; a socket file without a holder is left over from a killed instance.
  int lock = ::openat(dir_fd, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return fail(sys_error("cannot open the lock in", folder));
  socklen_t len = 0;
  sockaddr_un addr = address(dir_fd, folder, name, len);
  // A hundred tries with 50 ms between them give about 5 seconds of sleeping, plus whatever time
  // connecting and waiting for answers takes.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Removing the socket file is right only with the lock held: without it the file may belong to
    // a live instance. It must be gone before bind, which fails on an existing path.
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
        // The error text is taken before the closes, which could overwrite errno.
        std::string e = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        ::close(lock);
        return fail(e);
      }
      Claim c;
      c.first = std::make_unique<Listener>(fd, lock);
      return c;
    }
    // EWOULDBLOCK means another descriptor holds the lock; other errors would not pass with
    // waiting, so they end the claim.
    if (errno != EWOULDBLOCK) {
      std::string e = std::strerror(errno);
      ::close(lock);
      return fail(e);
    }
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) {
      ::close(lock);
      return fail(std::strerror(errno));
    }
    set_timeout(c, 5);
    // Connecting can succeed before the holder has called start, since the kernel queues
    // connections once it listens. forward then waits up to 5 seconds for the answer, and a
    // failure leads to another try, which may find the lock free.
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      ucred cred{};
      socklen_t cl = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != getuid()) {
        ::close(c);
        ::close(lock);
        return fail("the single-instance socket is held by another user");
      }
      bool ok = forward(c, args);
      ::close(c);
      if (ok) {
        ::close(lock);
        return Claim{};
      }
    } else {
      ::close(c);
    }
    // The holder is starting up (locked, not yet listening) or just went away: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(lock);
  return fail("another instance holds the single-instance lock but does not answer");
}

}  // namespace platform::linux_impl
