/*
 * Closures become one-shot idle sources on the GLib default context, so they run on whichever
 * thread iterates it. adopt_current_thread has to come first, since on_main and run_sync rely on
 * the thread id and alive flag it sets. run clears that flag when its loop ends, which releases
 * threads blocked in run_sync.
 */
#include "platform/linux/system/main_loop.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace platform::linux_impl::main_loop {

namespace {

std::thread::id g_main_thread;
std::atomic<bool> g_alive{false};
GMainLoop* g_loop = nullptr;

struct Job {
  std::function<void()> fn;
};

gboolean run_job(gpointer p) {
  std::unique_ptr<Job> job(static_cast<Job*>(p));
  job->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void adopt_current_thread() {
  g_main_thread = std::this_thread::get_id();
  g_alive = true;
}

bool on_main() { return std::this_thread::get_id() == g_main_thread; }

void post(std::function<void()> fn) { g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new Job{std::move(fn)}, nullptr); }

void run_or_post(std::function<void()> fn) {
  if (on_main()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

bool run_sync(const std::function<void()>& job) {
  if (on_main()) {
    job();
    return true;
  }
  if (!g_alive.load()) return false;
  // The queued closure copies the job and shares the promise, because it may still be in the queue
  // after this call has given up and returned.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  post([job, done] {
    job();
    done->set_value();
  });
  // A closure left behind by an ended loop never fulfils the promise, so the wait wakes every 200
  // ms to look at the flag.
  while (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!g_alive.load()) return false;
  }
  return true;
}

void run() {
  if (!g_loop) g_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(g_loop);
  g_alive = false;
}

void quit() {
  run_or_post([] {
    if (g_loop) g_main_loop_quit(g_loop);
  });
}

void quit_on_terminate() {
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace platform::linux_impl::main_loop
