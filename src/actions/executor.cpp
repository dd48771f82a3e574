#include "actions/executor.hpp"

#include "util/job_thread.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <unordered_map>

#include "actions/builtin.hpp"

namespace actions {

namespace asio = boost::asio;
using json = nlohmann::json;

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
  for (auto it = registrations.rbegin(); it != registrations.rend(); ++it)
    impl->table.insert_or_assign(std::string((*it)->kind()), *it);
  impl_ = std::move(impl);
}

platform::AppHandle& Executor::app() const { return impl_->desktop.app; }
platform::Keyboard& Executor::keyboard() const { return impl_->desktop.keyboard; }
platform::Launcher& Executor::launcher() const { return impl_->desktop.launcher; }

const Action* Executor::find(std::string_view kind) const {
  auto it = impl_->table.find(std::string(kind));
  return it == impl_->table.end() ? nullptr : it->second;
}

namespace {

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

util::Result<std::string> required_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  using boost::system::in_place_error;
  if (it == obj.end() || it->is_null()) return {in_place_error, fmt::format("missing field `{}`", key)};
  if (!it->is_string()) return {in_place_error, fmt::format("invalid type: {}, expected a string", json_kind(*it))};
  return {boost::system::in_place_value, it->get<std::string>()};
}

util::Result<MacroPayload> read_macro(std::string_view value) {
  json doc;
  try {
    doc = json::parse(value);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    auto pos = what.find("] ");
    return pos == std::string::npos ? what : what.substr(pos + 2);
  }
  if (!doc.is_object()) return fmt::format("invalid type: {}, expected struct MacroPayload", json_kind(doc));
  auto steps = doc.find("steps");
  if (steps == doc.end() || steps->is_null()) return std::string("missing field `steps`");
  if (!steps->is_array()) return fmt::format("invalid type: {}, expected a sequence", json_kind(*steps));
  MacroPayload out;
  for (const json& s : *steps) {
    if (!s.is_object()) return fmt::format("invalid type: {}, expected struct MacroStep", json_kind(s));
    MacroStep step;
    auto type = required_text(s, "actionType");
    if (!type) return type.error();
    auto val = required_text(s, "actionValue");
    if (!val) return val.error();
    step.action_type = std::move(*type);
    step.action_value = std::move(*val);
    if (auto d = s.find("delayMs"); d != s.end() && !d->is_null()) {
      if (d->is_number_unsigned()) step.delay_ms = d->get<std::uint64_t>();
      else if (d->is_number_integer()) return fmt::format("invalid value: {}, expected u64", json_kind(*d));
      else return fmt::format("invalid type: {}, expected u64", json_kind(*d));
    }
    out.steps.push_back(std::move(step));
  }
  return out;
}

// One thread that hands jobs to the main thread in arrival order, so that the key sequences of two
// callers never interleave and no runtime thread blocks while the main thread works.
util::JobThread& main_dispatcher() {
  static util::JobThread d;
  return d;
}

asio::awaitable<ExecResult> run_macro(const Executor& ex, std::string_view value) {
  auto payload = parse_macro_payload(value);
  if (!payload) co_return payload.error();
  std::size_t n = 0;
  for (const MacroStep& step : payload->steps) {
    ++n;
    if (step.action_type == "macro")
      co_return exec_error(ExecErrorKind::Macro, fmt::format("nested macro at step {} is not allowed", n));
    if (step.delay_ms && *step.delay_ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Clamp so that absurd delays wait "forever" instead of overflowing the clock.
      auto ms = std::min<std::uint64_t>(*step.delay_ms, std::uint64_t{1} << 40);
      timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
      co_await timer.async_wait(asio::use_awaitable);
    }
    ExecResult r = co_await ex.execute("", step.action_type, step.action_value);
    if (!r) {
      std::fprintf(stderr, "%s", fmt::format("[macro] step {} ({}) failed: {}\n", n, step.action_type, r.error().text()).c_str());
      std::fflush(stderr);
    }
  }
  co_return ExecResult{};
}

}  // namespace

util::Result<MacroPayload, ExecError> parse_macro_payload(std::string_view value) {
  auto r = read_macro(value);
  if (!r) return exec_error(ExecErrorKind::Macro, "invalid macro payload: " + r.error());
  return std::move(*r);
}

asio::awaitable<ExecResult> Executor::execute(std::string_view button_id, std::string_view type,
                                              std::string_view value) const {
  if (type == "macro") co_return co_await run_macro(*this, value);
  if (const Action* action = find(type)) co_return co_await action->execute(*this, value);
  if (type.find(':') != std::string_view::npos) {
    nlohmann::ordered_json payload;
    payload["actionType"] = std::string(type);
    payload["actionValue"] = std::string(value);
    payload["buttonId"] = std::string(button_id);
    app().emit("plugin-execute", payload.dump());
    co_return ExecResult{};
  }
  co_return exec_error(ExecErrorKind::UnknownActionType, std::string(type));
}

// Not a coroutine itself: g++ 12 can destroy temporaries of a co_await expression twice, so callers
// name the operation before awaiting it.
asio::awaitable<ExecResult> dispatch_to_main_thread(const Executor& ex, std::function<ExecResult()> work) {
  platform::AppHandle* app = &ex.app();
  return asio::async_initiate<decltype(asio::use_awaitable), void(ExecResult)>(
      [app, work = std::move(work)](auto handler) mutable {
        auto target = asio::get_associated_executor(handler);
        // Keeps the awaiting side's context running until the reply arrives.
        auto guard = std::make_shared<asio::executor_work_guard<decltype(target)>>(target);
        // std::function needs a copyable job; the handler is move-only.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        main_dispatcher().post([app, target, guard, work = std::move(work), h]() mutable {
          std::optional<ExecResult> out;
          bool ran = app->run_on_main([&] {
            try {
              out = work();
            } catch (...) {
            }
          });
          ExecResult r = !ran ? ExecResult(exec_error(ExecErrorKind::MainThreadDispatch, "main loop is not running"))
                         : out ? *out
                               : ExecResult(exec_error(ExecErrorKind::MainThreadDispatch, "main-thread reply dropped"));
          asio::post(target, [h, r, guard]() mutable { std::move(*h)(r); });
        });
      },
      asio::use_awaitable);
}

}  // namespace actions
