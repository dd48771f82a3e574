// Helpers shared by the layout, device and preference commands: the database argument, telling
// phones and the UI, and the result types of command bodies.
#pragma once
#include <boost/asio/awaitable.hpp>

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
// The database, registered by the set-up; commands reach storage only through its awaitables.
using PoolPtr = std::shared_ptr<storage::Pool>;
inline arg::State<storage::Pool> pool_arg() { return arg::state<storage::Pool>("pool"); }
// The phone link, for commands that tell phones something or ask the link.
inline arg::State<phone_link::WsServerState> state_arg() { return arg::state<phone_link::WsServerState>("state"); }

// A command's answer: a JSON value, or the error text the UI shows.
using JsonResult = util::Result<Json>;
using UnitResult = util::Result<void>;

inline JsonResult json_ok(Json v) { return util::ok(std::move(v)); }
inline JsonResult json_err(std::string text) { return util::err<Json>(std::move(text)); }
inline UnitResult unit_err(std::string text) { return util::err<void>(std::move(text)); }
// An answer already written as JSON text (records go straight to their text, never through a tree).
using TextResult = util::Result<JsonText>;
inline TextResult text_ok(JsonText v) { return util::ok(std::move(v)); }
inline TextResult text_err(std::string text) { return util::err<JsonText>(std::move(text)); }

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
