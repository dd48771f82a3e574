// Helpers shared by the layout, device and preference commands: running storage work on the pool's
// threads from a command task, telling phones and the UI, and the result types of command bodies.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "commands/dispatcher.hpp"
#include "link/state.hpp"
#include "platform/app_handle.hpp"
#include "storage/error.hpp"
#include "storage/pool.hpp"

namespace commands {

using StatePtr = std::shared_ptr<phone_link::WsServerState>;
using AppPtr = std::shared_ptr<platform::AppHandle>;

// A command's answer: a JSON value, or the error text the UI shows.
using JsonResult = util::Result<Json>;
using UnitResult = util::Result<void>;

inline JsonResult json_ok(Json v) { return JsonResult(boost::system::in_place_value, std::move(v)); }
inline JsonResult json_err(std::string text) { return JsonResult(boost::system::in_place_error, std::move(text)); }
inline UnitResult unit_err(std::string text) { return UnitResult(boost::system::in_place_error, std::move(text)); }

// The threads that run the commands' blocking storage work.
boost::asio::thread_pool& storage_threads();

// Runs blocking storage work (the storage::sync API, SQL on a pooled connection) on
// `storage_threads()` and resumes the command task on its own executor with the result. The task
// itself hops over, so no function object is handed through a completion handler: g++ 12 destroys
// the captures of a lambda written inside a co_await expression twice, so callers name theirs.
template <class F>
auto on_pool(const storage::Pool&, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(storage_threads().get_executor(), asio::use_awaitable));
  std::exception_ptr failed;
  std::optional<std::invoke_result_t<F&>> out;
  try {
    out.emplace(fn());
  } catch (...) {
    failed = std::current_exception();
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*out);
}

// One unit signal on `layout_changed_tx`: every phone session pushes a fresh `layout.full`. No
// phone connected is no error.
inline void signal_layout_changed(const phone_link::WsServerState& state) {
  state.layout_changed_tx().send(phone_link::LayoutChanged{});
}

// An event with a null payload to every page; a failure to deliver changes nothing.
inline void emit_null(platform::AppHandle& app, std::string_view event) {
  try {
    app.emit(event, "null");
  } catch (const std::exception&) {
  }
}

}  // namespace commands
