/*
 * Decides between first instance and later launch by binding an abstract socket name, which the
 * kernel gives to one socket at a time and frees when that socket closes, so no stale file can
 * remain. The winner gets a Listener; a loser connects, sends its folder and arguments and waits
 * for one byte of acknowledgement. The Listener accepts on the main loop, reads on a thread per
 * connection, and posts the launch back to the main loop. Both sides check the peer's user id
 * before any message passes.
 */
#include "platform/linux/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"

namespace platform::linux_impl {

namespace {

// 1 MiB, checked before the buffer is sized: the 4-byte length could otherwise ask for almost 4
// GiB.
constexpr std::size_t kMaxMessage = 1 << 20;

util::Result<Claim> fail(std::string text) { return util::err<Claim>(std::move(text)); }

sockaddr_un address(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof(a.sun_path) - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);  // abstract: leading NUL, no file
  // The length has to be exact, because in an abstract name trailing NULs count as part of it. A
  // 10-byte name gives 2 + 1 + 10 = 13. Names over 107 bytes are cut.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

bool write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the process.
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
    // Zero means the peer closed before all n bytes came, so a partial message is a failure, as is
    // a timeout.
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The limit holds for each send or receive, not for a whole message.
void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// cwd, then each argument, each ended by NUL; preceded by its length (4 bytes, host order).
bool forward(int fd, const std::vector<std::string>& args) {
  char cwd[4096];
  // When the folder can't be read its part is empty but still ended by NUL, so the first part is
  // always the folder and never an argument.
  std::string msg = getcwd(cwd, sizeof cwd) ? cwd : "";
  msg.push_back('\0');
  for (const auto& a : args) {
    msg += a;
    msg.push_back('\0');
  }
  auto len = static_cast<std::uint32_t>(msg.size());
  char ack = 0;
  // Folder /home/u with argument a makes 8 + 2 = 10 bytes after the length. Only the
  // acknowledgement counts as success: bytes accepted by the kernel don't prove that the other
  // instance read them.
  return write_all(fd, &len, 4) && write_all(fd, msg.data(), msg.size()) && read_all(fd, &ack, 1) && ack == 'k';
}

class Listener final : public SingleInstance {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener() override {
    // The watch goes before the descriptor is closed, so the main loop can't poll a closed or
    // reused number.
    if (source_) g_source_remove(source_);
    ::close(fd_);
  }
  void start(std::function<void(std::vector<std::string>, std::string)> on_launch) override {
    on_launch_ = std::move(on_launch);
    // Until this runs, launches can already connect and wait in the listen queue, but get no
    // acknowledgement.
    source_ = g_unix_fd_add(fd_, G_IO_IN, &Listener::on_ready, this);
  }

 private:
  static gboolean on_ready(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return G_SOURCE_CONTINUE;
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != getuid()) {
      ::close(c);
      return G_SOURCE_CONTINUE;
    }
    // Read off the main thread; the launch is handed back to it.
    auto handler = self->on_launch_;
    // The thread holds copies of the descriptor and handler and nothing of the Listener, which may
    // be destroyed while it runs.
    std::thread([c, handler] {
      set_timeout(c, 3);
      std::uint32_t len = 0;
      std::string msg;
      bool ok = read_all(c, &len, 4) && len <= kMaxMessage;
      if (ok) {
        msg.resize(len);
        ok = read_all(c, msg.data(), len);
      }
      if (ok) {
        // Confirms that the message arrived in full; the handler hasn't run yet, so the sender
        // doesn't wait for it.
        char ack = 'k';
        write_all(c, &ack, 1);
      }
      ::close(c);
      if (!ok) return;
      std::vector<std::string> parts;
      std::size_t start = 0;
      // Each NUL closes a part, so empty arguments survive. Bytes after the last NUL are dropped,
      // and a message without one has no parts and is ignored.
      for (std::size_t i = 0; i < msg.size(); ++i)
        if (msg[i] == '\0') {
          parts.emplace_back(msg, start, i - start);
          start = i + 1;
        }
      if (parts.empty()) return;
      std::string cwd = parts.front();
      parts.erase(parts.begin());
      auto* job = new std::function<void()>([handler, parts = std::move(parts), cwd = std::move(cwd)] {
        if (handler) handler(parts, cwd);
      });
      // Adding a source is allowed from any thread, and it runs in the default main context. The
      // job runs once; the destroy callback then frees it, also when the source is removed before
      // running.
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
  guint source_ = 0;
  std::function<void(std::vector<std::string>, std::string)> on_launch_;
};

}  // namespace

std::string instance_name(const std::string& data_folder) {
  // FNV-1a: a short stable name per data folder.
  std::uint64_t h = 1469598103934665603ULL;
  // Bytes are taken as unsigned: a signed char from 0x80 up would be sign-extended and change the
  // hash.
  for (unsigned char c : data_folder) h = (h ^ c) * 1099511628211ULL;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  // At most 8 + 10 + 1 + 16 = 35 bytes, well below the 107 that address() keeps.
  return "vorpane-" + std::to_string(getuid()) + "-" + buf;
}

util::Result<Claim> claim_single_instance(const std::string& name, const std::vector<std::string>& args) {
  socklen_t len = 0;
  sockaddr_un addr = address(name, len);
  // 50 rounds with 50 ms between them make about 2.5 seconds of waiting, plus the time spent in
  // connections that get no answer. Each round binds again first, so a launch whose predecessor
  // just ended becomes the first instance.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    // Bind is both test and claim in one step, so two launches at the same moment can't both win.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 16) != 0) {
        std::string e = std::strerror(errno);
        ::close(fd);
        return fail(e);
      }
      Claim c;
      c.first = std::make_unique<Listener>(fd);
      return c;
    }
    if (errno != EADDRINUSE) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return fail(e);
    }
    ::close(fd);
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return fail(std::strerror(errno));
    set_timeout(c, 5);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      // An abstract name can be taken by any user: hand our arguments only to our own instance.
      ucred cred{};
      socklen_t cl = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != getuid()) {
        ::close(c);
        return fail("the single-instance socket is held by another user");
      }
      bool ok = forward(c, args);
      ::close(c);
      // An empty claim tells the caller that its arguments were delivered and it should end.
      if (ok) return Claim{};
    } else {
      ::close(c);
    }
    // The holder is starting up (bound, not yet listening) or just went away: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("another instance holds the single-instance socket but does not answer");
}

}  // namespace platform::linux_impl
