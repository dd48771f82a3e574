// What an authenticated phone may ask once its channel is encrypted: the layout snapshot (first 8
// pages of the current layout and their buttons, grid capped at 8), layout edits, button presses
// run through the executor, screen metrics. Every failure becomes one `error` reply.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "link/kinds.hpp"
#include "link/layout_cache.hpp"
#include "link/messages.hpp"
#include "link/state.hpp"

namespace phone_link {

// A `layout.full` for `id`, or an `error` with code storage_error (from the shared snapshot).
boost::asio::awaitable<ServerMessage> build_layout_full(std::string id, const WsServerState& state);

// The reply to send, if any.
boost::asio::awaitable<std::optional<ServerMessage>> handle_authenticated(ClientMessage message,
                                                                          const WsServerState& state,
                                                                          const Caller& from);

// Desktop notification and `device-toast` for a phone's session starting ("connected") or ending
// (any other kind), only while notifications are on. The phone is named by `name`, the name it paired
// under, unless it paired without one ("device"); then by its address.
void notify_device_connection(const WsServerState& state, std::string_view kind, std::string_view addr,
                              std::string_view name);

}  // namespace phone_link
