/*
 * Moves frames over a stream socket, reading on the main loop and writing on a thread of its own.
 * send splits a frame into pieces and queues them; write_loop takes one frame at a time and pushes
 * it out with gathered writes. On the way in, on_readable fills the reader's buffer and hands each
 * whole frame to the handler. The mutex guards the queue and the open flag; a failed write, a
 * closed peer or a malformed frame clears that flag, after which send refuses.
 */
#include "platform/linux/window/window_channel.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"

namespace platform::linux_impl {

namespace {

constexpr std::size_t kMaxFrame = 256u << 20;
constexpr std::size_t kReadChunk = 65536;
// Megabytes in flight between the two processes, so that a large frame crosses in a few wake-ups.
constexpr int kSocketBuffer = 4 << 20;
// A field from this size on is written where it lies; smaller ones are joined with the lengths.
constexpr std::size_t kWriteInPlace = 64 << 10;

void put_u32(std::string& out, std::uint32_t v) {
  char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
  out.append(b, 4);
}

std::uint32_t get_u32(const char* p) {
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

}  // namespace

// The body length counts the field count byte but not its own four bytes: {"log", "1"} has a body
// of 1 + (4 + 3) + (4 + 1) = 13 and takes 17 bytes in all.
std::string encode_frame(const Frame& fields) {
  std::size_t body = 1;
  for (const auto& f : fields) body += 4 + f.size();
  std::string out;
  out.reserve(4 + body);
  put_u32(out, static_cast<std::uint32_t>(body));
  out.push_back(static_cast<char>(fields.size()));
  for (const auto& f : fields) {
    put_u32(out, static_cast<std::uint32_t>(f.size()));
    out.append(f);
  }
  return out;
}

std::optional<Frame> FrameReader::next(std::string* error) {
  if (buffer.size() < 4) return std::nullopt;
  std::size_t body = get_u32(buffer.data());
  // The count byte alone makes a body of 1, so 0 is malformed. The upper bound rejects a bad
  // length at once instead of waiting for that many bytes.
  if (body < 1 || body > kMaxFrame) {
    *error = "frame of " + std::to_string(body) + " bytes";
    return std::nullopt;
  }
  if (buffer.size() < 4 + body) return std::nullopt;
  const char* p = buffer.data() + 4;
  const char* end = p + body;
  std::size_t count = static_cast<unsigned char>(*p++);
  Frame f;
  f.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (end - p < 4) {
      *error = "truncated field header";
      return std::nullopt;
    }
    std::size_t n = get_u32(p);
    p += 4;
    // Compared with the bytes remaining rather than by advancing the pointer, so an oversized
    // length never moves it past the end.
    if (static_cast<std::size_t>(end - p) < n) {
      *error = "truncated field";
      return std::nullopt;
    }
    f.emplace_back(p, n);
    p += n;
  }
  if (p != end) {
    *error = "trailing bytes in frame";
    return std::nullopt;
  }
  // Removed before the frame is handed out, so a nested main loop started by its handler finds the
  // buffer at the start of the next frame.
  buffer.erase(0, 4 + body);
  return f;
}

WindowChannel::WindowChannel(int fd, OnFrame on_frame, OnClosed on_closed)
    : fd_(fd), on_frame_(std::move(on_frame)), on_closed_(std::move(on_closed)) {
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) ::setsockopt(fd_, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
}

// The writer uses the descriptor until it ends, so it is joined before the descriptor is closed.
WindowChannel::~WindowChannel() {
  if (source_) g_source_remove(source_);
  shut();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

void WindowChannel::start() {
  writer_ = std::thread([this] { write_loop(); });
  source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          reinterpret_cast<GUnixFDSourceFunc>(&WindowChannel::on_readable), this);
  // A handler may run a nested loop (a modal dialog) that waits for a later frame.
  if (GSource* src = g_main_context_find_source_by_id(nullptr, source_)) g_source_set_can_recurse(src, TRUE);
}

int WindowChannel::on_readable(int fd, unsigned, void* p) {
  auto* self = static_cast<WindowChannel*>(p);
  // A handler may drop the last outside reference to the channel; this one keeps it alive until
  // the callback returns. It requires that a shared_ptr owns the channel.
  auto keep = self->shared_from_this();
  std::string& in = self->reader_.buffer;
  bool closed = false;
  // Drain what is there; the socket stays blocking for writes, so reads wait for nothing. A large
  // frame (megabytes of a plug-in's file read) is read into its whole size at once.
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) break;
    std::size_t room = kReadChunk;
    // Once the length is known, the rest of the frame is asked for in one read. With 65536 bytes
    // of a 1000000-byte body's frame in hand, the room is 1000004 - 65536 = 934468. Capping the
    // length at kMaxFrame bounds the allocation before the reader has checked it.
    if (in.size() >= 4) {
      const std::size_t whole = 4 + std::min<std::size_t>(get_u32(in.data()), kMaxFrame);
      if (whole > in.size()) room = std::max(room, whole - in.size());
    }
    const std::size_t had = in.size();
    in.resize(had + room);
    ssize_t n = ::recv(fd, in.data() + had, room, MSG_DONTWAIT);
    in.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      // A short read means the socket was drained; later bytes wake the source again.
      if (static_cast<std::size_t>(n) < room) break;
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream or a hard error. Whole frames already in the buffer are still delivered below
    // before the closed handler runs.
    closed = true;
    break;
  }
  std::string error;
  while (auto f = self->reader_.next(&error)) {
    if (self->on_frame_) self->on_frame_(std::move(*f));
  }
  // The room a large frame took is not kept while the channel idles.
  if (in.empty() && in.capacity() > 4 * kReadChunk) std::string().swap(in);
  if (!error.empty()) {
    vlog::error(vlog::kRoot, "window link broken", {vlog::field("error", error)});
    closed = true;
  }
  if (!closed) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE destroys the source, so the id is forgotten first; otherwise close
  // or the destructor would remove it a second time.
  self->source_ = 0;
  self->shut();
  if (self->on_closed_) self->on_closed_();
  return G_SOURCE_REMOVE;
}

// Produces the same bytes as encode_frame, but in pieces. For {"a", 100000 bytes} the first piece
// has 4 + 1 + (4 + 1) + 4 = 14 bytes, ending with the length of the large field, and the second
// piece is that field, moved rather than copied.
bool WindowChannel::send(Frame fields) {
  std::size_t body = 1;
  for (const auto& f : fields) body += 4 + f.size();
  std::vector<std::string> pieces;
  std::string head;
  put_u32(head, static_cast<std::uint32_t>(body));
  head.push_back(static_cast<char>(fields.size()));
  for (auto& f : fields) {
    put_u32(head, static_cast<std::uint32_t>(f.size()));
    if (f.size() < kWriteInPlace) {
      head += f;
      continue;
    }
    pieces.push_back(std::move(head));
    head.clear();
    pieces.push_back(std::move(f));
  }
  if (!head.empty()) pieces.push_back(std::move(head));
  std::lock_guard l(write_m_);
  // Checked under the lock that guards clearing it, so no frame is queued once the writer has
  // found the channel shut and its queue empty.
  if (!open_) return false;
  queue_.push_back(std::move(pieces));
  write_cv_.notify_one();
  return true;
}

void WindowChannel::write_loop() {
  while (true) {
    std::vector<std::string> pieces;
    {
      std::unique_lock l(write_m_);
      write_cv_.wait(l, [&] { return !queue_.empty() || !open_; });
      if (queue_.empty()) return;
      pieces = std::move(queue_.front());
      queue_.pop_front();
    }
    std::vector<iovec> iov;
    for (auto& p : pieces)
      if (!p.empty()) iov.push_back({p.data(), p.size()});
    std::size_t at = 0;
    while (at < iov.size()) {
      msghdr m{};
      m.msg_iov = &iov[at];
      m.msg_iovlen = std::min<std::size_t>(iov.size() - at, IOV_MAX);
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::lock_guard l(write_m_);
        open_ = false;
        queue_.clear();
        return;
      }
      // sendmsg may stop inside a piece. If 20 bytes went out of pieces of 14 and 100000, the
      // first is finished and the second goes on from its byte 6.
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        const std::size_t took = std::min(left, iov[at].iov_len);
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + took;
        iov[at].iov_len -= took;
        left -= took;
        if (iov[at].iov_len == 0) ++at;
      }
    }
  }
}

// Frames already queued still go out: the writer ends once the queue is empty.
void WindowChannel::shut() {
  {
    std::lock_guard l(write_m_);
    open_ = false;
  }
  write_cv_.notify_all();
}

// Joining the writer before the shutdown lets queued frames out first, so this blocks until they
// are written or a write fails. The id check keeps the writer thread from joining itself. The
// descriptor stays allocated until the destructor.
void WindowChannel::close() {
  if (source_) {
    g_source_remove(source_);
    source_ = 0;
  }
  shut();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool WindowChannel::open() const {
  std::lock_guard l(write_m_);
  return open_;
}

}  // namespace platform::linux_impl
