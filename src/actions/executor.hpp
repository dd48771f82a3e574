// Runs a button's action: "macro" step by step, a registered kind through the kind table, a plug-in
// type (containing ":") by handing it to the web UI as `plugin-execute`; anything else fails.
// Build one Executor at start-up; it is cheap to copy and safe to use from any number of tasks.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/exec_error.hpp"
#include "platform/app_handle.hpp"
#include "platform/keyboard.hpp"
#include "platform/launcher.hpp"

namespace actions {

class Executor;

// One action kind: stateless, one object per kind for the life of the process.
class Action {
 public:
  virtual ~Action() = default;
  virtual std::string_view kind() const = 0;
  // `ex` and `value` stay valid until the returned operation completes.
  virtual boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const = 0;
};

// The desktop services the actions drive. All must outlive the executor.
struct Desktop {
  platform::AppHandle& app;
  platform::Keyboard& keyboard;
  platform::Launcher& launcher;
};

// The registration list in registration order: `first` (kinds built above this module, such as
// "obs", which registers first), then url, image, shortcut, openPath, text, media, hotkey, shell, launch.
std::vector<const Action*> registration_list(std::vector<const Action*> first = {});

struct MacroStep {
  std::optional<std::uint64_t> delay_ms;
  std::string action_type;
  std::string action_value;
};
struct MacroPayload {
  std::vector<MacroStep> steps;
};

// Error: Macro "invalid macro payload: {reader's text}".
util::Result<MacroPayload, ExecError> parse_macro_payload(std::string_view value);

class Executor {
 public:
  // Builds the kind table by walking `registrations` from the last to the first, a later insert
  // replacing an earlier one: of two registrations of one kind, the one registered first serves it.
  explicit Executor(Desktop desktop, const std::vector<const Action*>& registrations = registration_list());

  // Runs one action. `button_id` is empty for macro steps. No time limit of its own.
  boost::asio::awaitable<ExecResult> execute(std::string_view button_id, std::string_view type,
                                             std::string_view value) const;

  // The same executor for one press made at `made`: a keyboard that must ask the user first gives
  // every press made before the answer that answer (macro steps included), not a dialog of its own.
  Executor for_press(std::chrono::steady_clock::time_point made) const;
  // When the press being run was made; now for work that is no press.
  std::chrono::steady_clock::time_point press_time() const;

  platform::AppHandle& app() const;
  platform::Keyboard& keyboard() const;
  platform::Launcher& launcher() const;
  // The registered action of `kind`, or null.
  const Action* find(std::string_view kind) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
  std::optional<std::chrono::steady_clock::time_point> made_;
};

// Runs `work` on the main thread (through AppHandle::run_on_main, from a dispatch thread of its own so
// the awaiting task's thread is never blocked). Errors: MainThreadDispatch with the framework's text,
// or "main-thread reply dropped" when the job ended without a result. `before`, when given, runs first
// on the dispatch thread (work that may wait, such as a permission dialog); its failure is the result.
boost::asio::awaitable<ExecResult> dispatch_to_main_thread(const Executor& ex, std::function<ExecResult()> work,
                                                           std::function<ExecResult()> before = {});

// The `text` action's typing, for plug-in typing too: types `value` on the main thread.
// Errors: TextInput with the simulator's text, or the dispatch errors above.
boost::asio::awaitable<ExecResult> type_text(const Executor& ex, std::string value);

}  // namespace actions
