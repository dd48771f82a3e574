/*
 * Routes an action to the code that runs it and carries desktop work over to the main thread.
 * execute() looks the type up in a kind table that is filled once and then shared read-only by
 * copies of the executor; macros and types the table lacks go to execute_other(). A macro is
 * parsed as a whole, then its steps go back through execute() one after another. Actions with
 * main-thread work hand it to dispatch_to_main_thread(), which queues it on a single dispatch
 * thread and gives the result to the awaiting task.
 */
#include "actions/executor.hpp"

#include "util/job_thread.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <unordered_map>

#include "actions/builtin.hpp"
#include "base/log.hpp"
#include "base/suspend.hpp"
#include "json/decode.hpp"
#include "json/value.hpp"

namespace actions {

namespace asio = boost::asio;

struct Executor::Impl {
  Desktop desktop;
  std::unordered_map<std::string, const Action*> table;
};

std::vector<const Action*> registration_list(std::vector<const Action*> first) {
  for (const Action* a : {&url_action(), &image_action(), &shortcut_action(), &open_path_action(), &text_action(),
                          &media_action(), &hotkey_action(), &shell_action(), &launch_action()})
    first.push_back(a);
  return first;
}

Executor::Executor(Desktop desktop, const std::vector<const Action*>& registrations) {
  auto impl = std::make_shared<Impl>(Impl{desktop, {}});
  // For {A "text", B "text"} B goes in first and A then replaces it, so insert_or_assign is needed
  // here: a plain insert would keep B.
  for (auto it = registrations.rbegin(); it != registrations.rend(); ++it)
    impl->table.insert_or_assign(std::string((*it)->kind()), *it);
  impl_ = std::move(impl);
}

// The copy shares the kind table with the original and differs only in its time, so one press
// cannot change the time of another.
Executor Executor::for_press(std::chrono::steady_clock::time_point made) const {
  Executor e = *this;
  e.made_ = made;
  return e;
}
std::chrono::steady_clock::time_point Executor::press_time() const {
  return made_ ? *made_ : std::chrono::steady_clock::now();
}

platform::AppHandle& Executor::app() const { return impl_->desktop.app; }
platform::Keyboard& Executor::keyboard() const { return impl_->desktop.keyboard; }
platform::Launcher& Executor::launcher() const { return impl_->desktop.launcher; }

const Action* Executor::find(std::string_view kind) const {
  auto it = impl_->table.find(std::string(kind));
  return it == impl_->table.end() ? nullptr : it->second;
}

namespace {

// Object form only (no array of fields); the texts are the reader's own.
constexpr json::Shape<MacroStep, 3> kMacroStep{
    "struct MacroStep",
    {{
        {"actionType", json::Need::required, &json::member<&MacroStep::action_type>},
        {"actionValue", json::Need::required, &json::member<&MacroStep::action_value>},
        {"delayMs", json::Need::optional, &json::member<&MacroStep::delay_ms>},
    }}};
constexpr json::Shape<MacroPayload, 1> kMacroPayload{
    "struct MacroPayload", {{{"steps", json::Need::required, &json::member<&MacroPayload::steps>}}}};

template <class T, std::size_t N>
json::Result<T> read_object(json::Value v, const json::Shape<T, N>& shape) {
  if (!v.is_object()) return json::invalid_type(v, shape.expecting);
  return json::read_record(v, shape, json::Source::argument);
}

}  // namespace
}  // namespace actions

namespace json::detail {
// Gives a step inside `steps` the same object-only rule as the payload around it.
template <>
struct Reader<actions::MacroStep> {
  static Result<actions::MacroStep> read(Value v, Source) { return actions::read_object(v, actions::kMacroStep); }
};
}  // namespace json::detail

namespace actions {
namespace {

// Broken JSON and a wrong shape both come back as bare text; parse_macro_payload() adds the prefix
// and the error kind.
util::Result<MacroPayload> read_macro(std::string_view value) {
  auto doc = json::parse(value);
  if (!doc) return doc.error().text();
  auto r = read_object(doc->root(), kMacroPayload);
  if (!r) return r.error().text();
  return std::move(*r);
}

// One thread that hands jobs to the main thread in arrival order, so that the key sequences of two
// callers never interleave and no runtime thread blocks while the main thread works.
util::JobThread& main_dispatcher() {
  static util::JobThread d;
  return d;
}

// The payload lives in this coroutine's frame, which keeps the strings alive that each step's
// execute() sees only as views.
asio::awaitable<ExecResult> run_macro(const Executor& ex, std::string_view value) {
  auto payload = parse_macro_payload(value);
  if (!payload) co_return payload.error();
  std::size_t n = 0;
  for (const MacroStep& step : payload->steps) {
    ++n;
    // execute() would route a nested macro back here, so this ends the recursion. The check
    // happens only when the step is reached: with a macro at step 3, steps 1 and 2 have already
    // run when the error is returned.
    if (step.action_type == "macro")
      co_return exec_error(ExecErrorKind::Macro, fmt::format("nested macro at step {} is not allowed", n));
    if (step.delay_ms && *step.delay_ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Clamp so that absurd delays wait "forever" instead of overflowing the clock.
      auto ms = std::min<std::uint64_t>(*step.delay_ms, std::uint64_t{1} << 40);
      // The limit of 2^40 ms is about 34.8 years, or 1.1e18 ns, which fits a signed 64-bit
      // nanosecond count. Without it a delay of 2^64-1 would become -1 in the cast and expire at
      // once.
      timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Steps take the full routing, so a step may also be a plug-in type; its event then carries an
    // empty buttonId.
    ExecResult r = co_await ex.execute("", step.action_type, step.action_value);
    if (!r) {
      // A failed step is reported and the macro goes on with the next one. The line on stderr is
      // for whoever runs the program from a terminal; one write keeps it whole beside other threads.
      std::string line = fmt::format("[macro] step {} ({}) failed: {}\n", n, step.action_type, r.error().text());
      std::fwrite(line.data(), 1, line.size(), stderr);
      vlog::warn(vlog::kRoot, "macro step failed",
                 {vlog::field("step", std::to_string(n)), vlog::field("action_type", step.action_type),
                  vlog::field("error", r.error().text())});
    }
  }
  // Failed steps were only reported, so the macro as a whole still succeeds. Only a bad payload or
  // a nested macro makes it fail.
  co_return ExecResult{};
}

}  // namespace

util::Result<MacroPayload, ExecError> parse_macro_payload(std::string_view value) {
  auto r = read_macro(value);
  if (!r) return exec_error(ExecErrorKind::Macro, "invalid macro payload: " + r.error());
  return std::move(*r);
}

namespace {

asio::awaitable<ExecResult> execute_other(const Executor& ex, std::string_view button_id, std::string_view type,
                                          std::string_view value) {
  if (type == "macro") co_return co_await run_macro(ex, value);
  // The kind table was asked first, so a registered kind containing a colon does not get here.
  // Success means only that the event was emitted, not that a plug-in has acted on it.
  if (type.find(':') != std::string_view::npos) {
    nlohmann::ordered_json payload;
    payload["actionType"] = std::string(type);
    payload["actionValue"] = std::string(value);
    payload["buttonId"] = std::string(button_id);
    ex.app().emit("plugin-execute", payload.dump());
    co_return ExecResult{};
  }
  co_return exec_error(ExecErrorKind::UnknownActionType, std::string(type));
}

}  // namespace

// Not a coroutine: a press of an action kind awaits that action's own (each costs a frame).
asio::awaitable<ExecResult> Executor::execute(std::string_view button_id, std::string_view type,
                                              std::string_view value) const {
  // "macro" skips the table, so an action registered under that name would not be run. The
  // returned operation refers to this executor and to the caller's text, and both must stay alive
  // until it completes.
  if (type != "macro")
    if (const Action* action = find(type)) return action->execute(*this, value);
  return execute_other(*this, button_id, type, value);
}

// Not a coroutine itself; callers name the operation before awaiting it (the g++ 12 note at
// util::spawn_blocking).
asio::awaitable<ExecResult> dispatch_to_main_thread(const Executor& ex, std::function<ExecResult()> work,
                                                    std::function<ExecResult()> before) {
  // The job takes the address of the AppHandle, which outlives the executor, rather than a
  // reference to `ex`.
  platform::AppHandle* app = &ex.app();
  return base::suspend<ExecResult>([app, work = std::move(work), before = std::move(before)](auto resume) mutable {
    main_dispatcher().post(
        [app, work = std::move(work), before = std::move(before), reply = std::move(resume).later()] {
          if (before) {
            if (ExecResult ready = before(); !ready) return reply(std::move(ready));
          }
          std::optional<ExecResult> out;
          // The lambda captures locals by reference and `out` is read right after the call, so
          // this depends on run_on_main() returning only once the lambda has finished.
          bool ran = app->run_on_main([&] {
            // An exception from `work` must not travel into the main loop. It leaves `out` empty,
            // which the reply below reports as a dropped reply.
            try {
              out = work();
            } catch (...) {
            }
          });
          reply(!ran  ? ExecResult(exec_error(ExecErrorKind::MainThreadDispatch, "main loop is not running"))
                : out ? std::move(*out)
                      : ExecResult(exec_error(ExecErrorKind::MainThreadDispatch, "main-thread reply dropped")));
        });
  });
}

}  // namespace actions
