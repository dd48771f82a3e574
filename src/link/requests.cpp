#include "link/requests.hpp"

#include "base/i18n.hpp"
#include "base/log.hpp"
#include "json/writer.hpp"
#include "link/kinds.hpp"
#include "link/layout_cache.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"

namespace phone_link {
namespace {

namespace asio = boost::asio;

ServerMessage storage_failure(std::string id, const storage::StorageError& e) {
  return make_error(std::move(id), error_code::storage_error, e.text());
}

// The current layout's buttons are held in memory (the snapshot is read again only after a change);
// a button of another layout is looked up in storage by its id.
asio::awaitable<std::optional<ServerMessage>> press(ButtonPress m, const WsServerState& state) {
  auto snap = state.layout_cache().fresh();
  if (!snap) snap = co_await state.layout_cache().current(state);
  const PressTarget* target = nullptr;
  if (auto it = snap->buttons.find(m.button_id); it != snap->buttons.end()) target = &it->second;
  PressTarget stored;
  if (!target) {
    auto get = storage::get_button(state.pool(), m.button_id);
    auto found = co_await std::move(get);
    if (!found) co_return storage_failure(m.id, found.error());
    if (!*found) co_return make_error(m.id, error_code::not_found, error_text::button_not_found(m.button_id));
    auto& b = **found;
    stored = PressTarget{std::move(b.id), std::move(b.action_type), std::move(b.action_value)};
    target = &stored;
  }
  auto r = co_await state.executor().execute(target->id, target->action_type, target->action_value);
  if (!r) co_return make_error(m.id, error_code::exec_error, r.error().text());
  co_return std::nullopt;
}

// The other phones get the new layout; the window, which did not make the change, is told too.
void changed_by_phone(const WsServerState& state) {
  state.layout_changed_tx().send(LayoutChanged{});
  emit_to_ui(state, "layout-changed", "null");
}

asio::awaitable<std::optional<ServerMessage>> upsert(LayoutUpsert m, const WsServerState& state) {
  auto read_key = storage::current_layout_key(state.pool());
  auto key = co_await std::move(read_key);
  if (!key) co_return storage_failure(m.id, key.error());
  auto write = storage::upsert_button_row(state.pool(), std::move(*key), std::move(m.button));
  auto r = co_await std::move(write);
  if (!r) co_return storage_failure(m.id, r.error());
  changed_by_phone(state);
  co_return co_await build_layout_full(std::move(m.id), state);
}

asio::awaitable<std::optional<ServerMessage>> remove(LayoutDelete m, const WsServerState& state) {
  auto del = storage::delete_button_by_id(state.pool(), m.button_id);
  auto r = co_await std::move(del);
  if (!r) co_return storage_failure(m.id, r.error());
  changed_by_phone(state);
  co_return co_await build_layout_full(std::move(m.id), state);
}

asio::awaitable<std::optional<ServerMessage>> metrics(DeviceMetrics m, const WsServerState& state,
                                                      const std::string& pubkey) {
  auto guard = co_await state.connected().lock.lock();
  auto& map = state.connected().by_pubkey;
  if (auto it = map.find(pubkey); it != map.end()) {
    it->second.device.update_screen(m.device);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ServerMessage> build_layout_full(std::string id, const WsServerState& state) {
  auto snap = co_await state.layout_cache().current(state);
  co_return snap->message(std::move(id));
}

using Reply = asio::awaitable<std::optional<ServerMessage>>;

Reply on_metrics(ClientMessage m, const WsServerState& state, const std::string& pubkey) {
  co_return co_await metrics(std::get<DeviceMetrics>(std::move(m)), state, pubkey);
}
Reply on_fetch(ClientMessage m, const WsServerState& state, const std::string&) {
  co_return co_await build_layout_full(std::get<LayoutFetch>(std::move(m)).id, state);
}
// Not a coroutine: the press's own is the only one a press makes here (each costs a frame).
Reply on_press(ClientMessage m, const WsServerState& state, const std::string&) {
  return press(std::get<ButtonPress>(std::move(m)), state);
}
Reply on_upsert(ClientMessage m, const WsServerState& state, const std::string&) {
  co_return co_await upsert(std::get<LayoutUpsert>(std::move(m)), state);
}
Reply on_delete(ClientMessage m, const WsServerState& state, const std::string&) {
  co_return co_await remove(std::get<LayoutDelete>(std::move(m)), state);
}

namespace {
Reply answer(ServerMessage m) { co_return std::move(m); }
}  // namespace

// A request goes to its kind's handler (the table in link/kinds.hpp); every other kind gets the
// refusal of its phase. Not a coroutine: a request's answer is its handler's own.
Reply handle_authenticated(ClientMessage message, const WsServerState& state, const std::string& pubkey) {
  const KindRow& kind = kind_of(message);
  switch (kind.phase) {
    case Phase::opening:
      return answer(make_error(message_id(message), error_code::already_authenticated,
                               std::string(error_text::already_authenticated)));
    case Phase::handshake:
      return answer(make_error(message_id(message), error_code::already_authenticated,
                               std::string(error_text::noise_init_after_handshake)));
    case Phase::envelope:
      return answer(
          make_error(message_id(message), error_code::bad_frame, std::string(error_text::nested_noise_frame)));
    case Phase::request:
      break;
  }
  if (auto* handle = std::get_if<Request>(&kind.handle)) return (*handle)(std::move(message), state, pubkey);
  return answer(make_error(message_id(message), error_code::bad_frame, error_text::no_route(kind.type)));
}

void notify_device_connection(const WsServerState& state, std::string_view kind, std::string_view addr) {
  if (!state.notifications_enabled().load(std::memory_order_relaxed)) return;
  bool connected = kind == "connected";
  auto title = i18n::t(connected ? "notification.deviceConnectedTitle" : "notification.deviceDisconnectedTitle");
  auto body = i18n::t(connected ? "notification.deviceConnectedBody" : "notification.deviceDisconnectedBody",
                      {{"addr", std::string(addr)}});
  // AppHandle reports no failures of its own; a throwing implementation is logged and skipped.
  try {
    state.app().notify(std::move(title), std::move(body));
  } catch (const std::exception& e) {
    vlog::warn(vlog::kWsServer, "notification failed", {vlog::field("error", e.what())});
  }
  std::string payload;
  json::Writer w(payload);
  w.begin_object().member("addr", addr).member("kind", kind).end_object();
  emit_to_ui(state, "device-toast", std::move(payload));
}

}  // namespace phone_link
