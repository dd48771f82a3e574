// The link between the back end and its window host process: a stream socket carrying frames of
// byte strings (the first names the message). Writes come from any thread and never block it (a
// writer thread of the channel sends them), so two main loops writing to each other cannot jam;
// frames are read on the main loop.
//   frame = u32 little-endian body length, body = u8 field count, then per field u32 length + bytes
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::linux_impl {

using Frame = std::vector<std::string>;

std::string encode_frame(const Frame& fields);

// Takes whole frames off the front of `buffer`. None while the next frame is incomplete; an error
// text for a frame no peer of ours writes.
struct FrameReader {
  std::string buffer;
  std::optional<Frame> next(std::string* error);
};

class WindowChannel : public std::enable_shared_from_this<WindowChannel> {
 public:
  using OnFrame = std::function<void(Frame)>;
  using OnClosed = std::function<void()>;

  // Owns `fd` (made non-blocking for reads); frames and the end of the peer reach the handlers on
  // the main loop. Call start() once the handlers are set.
  WindowChannel(int fd, OnFrame on_frame, OnClosed on_closed);
  ~WindowChannel();
  void start();

  // Queued in order; false when the peer is gone. Large fields are written from where they lie,
  // not copied into the frame's bytes: move a frame in to keep its megabytes uncopied.
  bool send(Frame fields);
  void close();
  bool open() const;

 private:
  static int on_readable(int fd, unsigned condition, void* self);
  void shut();
  void write_loop();

  int fd_;
  unsigned source_ = 0;
  OnFrame on_frame_;
  OnClosed on_closed_;
  FrameReader reader_;
  mutable std::mutex write_m_;
  std::condition_variable write_cv_;
  std::deque<std::vector<std::string>> queue_;  // each frame as pieces written in order
  bool open_ = true;
  std::thread writer_;
};

}  // namespace platform::linux_impl
