/*
 * Reads files through POSIX descriptors and reports failures as the system's text for errno.
 * read_utf8_file builds on read_file, which opens the path and hands its descriptor to read_fd;
 * read_fd and same_bytes both fill their buffers through read_some. A file over the limit is no
 * error in the lower layers: they return one byte too many, and read_utf8_file turns that into an
 * error.
 */
#include "plugins/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "plugins/text.hpp"

namespace plugins::io {

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

class Fd {
 public:
  // Non-blocking, so that a named pipe without a writer cannot hold a thread: it reads as what it
  // holds now. Regular files ignore the flag.
  explicit Fd(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `n` bytes, retrying short reads; -1 on an error.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // A pipe that is empty for now ends the read as an end of file would, with the bytes got so
    // far.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

util::Result<std::string> read_fd(int fd, std::uint64_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit + 1)));
  char buf[65536];
  while (out.size() <= limit) {
    // Asks for at most one byte past the limit. With limit 10 and a file of 25 bytes, want is 11,
    // out grows to 11 and the loop ends; read_utf8_file then sees 11 > 10.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size()));
    ssize_t r = read_some(fd, buf, want);
    if (r < 0) return util::err<std::string>(errno_text(errno));
    out.append(buf, static_cast<std::size_t>(r));
    if (static_cast<std::size_t>(r) < want) break;
  }
  return util::ok(std::move(out));
}

util::Result<std::string> read_file(const std::filesystem::path& p, std::uint64_t limit) {
  Fd fd(p);
  if (fd.get() < 0) return util::err<std::string>(errno_text(errno));
  return read_fd(fd.get(), limit);
}

util::Result<std::string> read_utf8_file(const std::filesystem::path& p, std::uint64_t limit) {
  auto r = read_file(p, limit);
  if (r && r->size() > limit)
    return util::err<std::string>("the file holds more than " + std::to_string(limit) + " bytes");
  if (r && !text::is_valid_utf8(*r)) return util::err<std::string>("stream did not contain valid UTF-8");
  return r;
}

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  Fd fa(a), fb(b);
  if (fa.get() < 0 || fb.get() < 0) return false;
  char ba[65536], bb[65536];
  for (;;) {
    ssize_t ra = read_some(fa.get(), ba, sizeof ba);
    ssize_t rb = read_some(fb.get(), bb, sizeof bb);
    if (ra < 0 || ra != rb) return false;
    if (std::memcmp(ba, bb, static_cast<std::size_t>(ra)) != 0) return false;
    // A short block equal in both files ends the comparison. Files of exactly 65536 bytes take a
    // second round, where both reads give 0.
    if (static_cast<std::size_t>(ra) < sizeof ba) return true;
  }
}

}  // namespace plugins::io
