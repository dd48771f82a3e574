// Jobs on the process's main thread, which runs the GLib default main context (a GMainLoop in the
// back end, GTK's loop in the window host). No GTK here.
#pragma once
#include <functional>

namespace platform::linux_impl::main_loop {

// Marks the calling thread as the main thread; jobs posted from now on wait for the loop.
void adopt_current_thread();
bool on_main();
// Queued on the default context, even when called on the main thread.
void post(std::function<void()> fn);
// Inline on the main thread, else queued.
void run_or_post(std::function<void()> fn);
// Runs `job` on the main thread and waits for it; false when the loop is gone and it did not run.
bool run_sync(const std::function<void()>& job);
// Runs the loop until quit(); jobs waiting in run_sync fail once it has ended.
void run();
void quit();
// SIGTERM quits the loop rather than ending the process where it stands.
void quit_on_terminate();

}  // namespace platform::linux_impl::main_loop
