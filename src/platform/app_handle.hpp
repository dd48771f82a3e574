// The core's view of the running application: events to the web pages, jobs on the main thread,
// desktop notifications. The GTK program implements it; tests pass a fake.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with a JSON payload to every page of the program.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Runs `job` on the main thread and waits for it; runs inline when called on the main thread.
  // False when the main loop is gone and the job did not run.
  virtual bool run_on_main(std::function<void()> job) = 0;

  // Shows a desktop notification.
  virtual void notify(std::string title, std::string body) = 0;
};

}  // namespace platform
