// Press-to-key latency: from the executor call (as a phone session makes it, on the runtime) through
// the main-thread job and XTest to the moment a separate X client is told of the key press (XInput2
// raw event). Reports p50 and p99 in microseconds. Needs an X display (scripts/with-desktop).
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "actions/executor.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "util/job_thread.hpp"
#include "util/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A main thread that runs posted jobs one by one, the way the GTK main loop does.
class MainLoopApp : public platform::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  void notify(std::string, std::string) override {}
  // Blocks the caller until main_ has run the job, so the lambda can capture the job and these
  // locals by reference. Calling it from a job already running on main_ would wait for itself.
  bool run_on_main(std::function<void()> job) override {
    std::mutex done_m;
    std::condition_variable done_cv;
    bool done = false;
    main_.post([&] {
      job();
      std::lock_guard dl(done_m);
      done = true;
      // Notified with done_m still held: the waiter cannot return and destroy the mutex and
      // condition variable, which live on its stack, until this lambda has released the lock.
      done_cv.notify_one();
    });
    std::unique_lock dl(done_m);
    done_cv.wait(dl, [&] { return done; });
    return true;
  }

 private:
  util::JobThread main_;
};

// Another X client that stamps each raw key press it is told of.
class PressWatcher {
 public:
  PressWatcher() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    int ev, err;
    if (!XQueryExtension(dpy_, "XInputExtension", &opcode_, &ev, &err)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    // Raw events are delivered to selections on the root window only, whichever window has the
    // focus.
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    // Waits until the server has processed the selection, so a press made right after construction
    // is not missed.
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~PressWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  // The thread starts only once the display is open and the extension found, so a joinable thread
  // stands for a successful setup.
  bool ok() const { return thread_.joinable(); }
  std::uint64_t presses() const { return presses_.load(); }
  // Waits for press number `n`; its time stamp.
  void expect(std::uint64_t n) {
    std::lock_guard l(m_);
    target_ = n;
  }
  Clock::time_point wait_press(std::uint64_t n) {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(2), [&] { return presses_.load() >= n; });
    return last_;
  }

 private:
  void run() {
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
      // Drains Xlib's own queue before polling: events already read off the socket would not wake
      // poll().
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode_ && e.xcookie.evtype == XI_RawKeyPress) {
          // Stamped before taking the lock, so a wait for the mutex does not count as latency.
          auto now = Clock::now();
          std::lock_guard l(m_);
          // fetch_add returns the old count: with 4 presses seen and target_ 5, the next press is
          // stamped. Later presses of the round raise the count but leave last_ alone.
          if (presses_.fetch_add(1) + 1 == target_) last_ = now;  // the first press of this round
          cv_.notify_all();
        }
      }
      ::poll(&fd, 1, 50);
    }
  }
  Display* dpy_ = nullptr;
  int opcode_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> presses_{0};
  std::mutex m_;
  std::condition_variable cv_;
  Clock::time_point last_;
  std::uint64_t target_ = 0;
};

class NoLauncher : public platform::Launcher {
 public:
  util::Result<void> open_url(std::string_view) override { return std::string("unused"); }
  util::Result<void> open_path(std::string_view) override { return std::string("unused"); }
  util::Result<void> spawn_detached(const std::vector<std::string>&) override { return std::string("unused"); }
};

void press_to_key(benchmark::State& state, const char* type, const char* value) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display");
    return;
  }
  PressWatcher watcher;
  if (!watcher.ok()) {
    state.SkipWithError("no XInput 2");
    return;
  }
  MainLoopApp app;
  NoLauncher launcher;
  util::Runtime runtime(2, 2);
  actions::Executor executor(actions::Desktop{app, platform::x11_keyboard(), launcher});
  std::vector<double> us;
  for (auto _ : state) {
    std::uint64_t want = watcher.presses() + 1;
    // Set before the executor is called, since the press may reach the watcher's thread before
    // co_spawn returns.
    watcher.expect(want);
    auto t0 = Clock::now();
    auto done =
        boost::asio::co_spawn(runtime.executor(), executor.execute("bench", type, value), boost::asio::use_future);
    auto seen = watcher.wait_press(want);
    // Collected after the press was seen, so the rest of the action's run is not in the measured
    // time.
    auto r = done.get();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    double d = std::chrono::duration<double, std::micro>(seen - t0).count();
    us.push_back(d);
    // The library takes seconds: 250 us is passed as 0.00025.
    state.SetIterationTime(d / 1e6);
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // With 500 sorted samples p50 is us[250] and p99 is us[495]; a single sample serves as both.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  runtime.stop();
}

void BM_HotkeyPressToKey(benchmark::State& s) { press_to_key(s, "hotkey", "ctrl+F7"); }
void BM_TextPressToKey(benchmark::State& s) { press_to_key(s, "text", "x"); }
void BM_MediaPressToKey(benchmark::State& s) { press_to_key(s, "media", "mute"); }

BENCHMARK(BM_HotkeyPressToKey)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_TextPressToKey)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_MediaPressToKey)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
