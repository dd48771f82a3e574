// The test's own desktop folders: XDG data, config and cache homes, a bin folder first on PATH with a
// fake opener that appends its arguments to a log, and a recording X client window.
#pragma once
#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace actions_it {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, std::string_view text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls `pred` until it holds: what never comes is a hang for ctest's time-out, not a failure a
// loaded machine could cause.
inline void wait_until(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class DesktopEnv {
 public:
  static DesktopEnv& instance() {
    static DesktopEnv env;
    return env;
  }
  fs::path root, bin, data, config, sys, cache, opener_log;

 private:
  DesktopEnv();
};

// A mapped window with the input focus that records every key event it receives, with the keysym
// as the server's current keymap gives it at that moment.
class KeyRecorder {
 public:
  struct Event {
    bool press;
    unsigned long keysym;   // level 0 of the key
    unsigned long shifted;  // keysym for the state of the event (Shift taken into account)
  };
  KeyRecorder();
  ~KeyRecorder();
  bool ok() const { return dpy_ != nullptr; }
  // Waits until `n` events arrived and returns them all.
  std::vector<Event> wait_for(std::size_t n);
  void clear();
  // While held, the recorder reads none of its events, as a client busy elsewhere; they wait in its
  // queue until it is let go.
  void hold(bool held);
  // "down Control_L, up Control_L, ..."
  static std::string describe(const std::vector<Event>& events);
  // The text the key presses type (shift state applied), as UTF-8.
  static std::string typed(const std::vector<Event>& events);

 private:
  void run();
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool stop_ = false;
  bool held_ = false;
  int wake_[2] = {-1, -1};
};

// Whether a keycode of the display's keymap holds `keysym`, read on a connection of its own.
bool keymap_has(unsigned long keysym);

}  // namespace actions_it
