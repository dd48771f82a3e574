#include "link/requests.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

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

// The current layout's buttons are held in memory; a button of another layout, or any button while
// the snapshot is out of date, is looked up in storage by its id: a press does not wait for the whole
// layout to be read again after another phone's edit. An out-of-date snapshot is read again behind
// the press, so that the next presses find their buttons in memory even when no push reads it (a
// change no one is told of, phones that never fetched).
asio::awaitable<std::optional<ServerMessage>> press(ButtonPress m, const WsServerState& state,
                                                    std::chrono::steady_clock::time_point made) {
  auto snap = state.layout_cache().fresh();
  if (!snap) state.layout_cache().refresh(state.pool(), co_await asio::this_coro::executor);
  const PressTarget* target = nullptr;
  if (snap)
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
  const actions::Executor executor = state.executor().for_press(made);
  auto r = co_await executor.execute(target->id, target->action_type, target->action_value);
  if (!r) co_return make_error(m.id, error_code::exec_error, r.error().text());
  co_return std::nullopt;
}

// The other phones get the new layout; the window, which did not make the change, is told too.
void changed_by_phone(const WsServerState& state) {
  state.layout_changed_tx().send(LayoutChanged{});
  emit_to_ui(state, "layout-changed", "null");
}

// As large as an image the window reads into a data URL may be.
constexpr std::uint64_t kMaxIconBytes = 12582912;

// The bytes of the image an icon text holds: a base64 data URL's decoded length, else the text's.
std::uint64_t icon_bytes(std::string_view icon) {
  auto comma = icon.find(',');
  if (!icon.starts_with("data:") || comma == std::string_view::npos || !icon.substr(0, comma).ends_with(";base64"))
    return icon.size();
  auto data = icon.substr(comma + 1);
  std::uint64_t padding = 0;
  while (padding < 2 && data.size() > padding && data[data.size() - 1 - padding] == '=') ++padding;
  return data.size() / 4 * 3 + (data.size() % 4 == 0 ? 0 : data.size() % 4 - 1) - padding;
}

// Why a phone's button cannot be stored on the grid phones show, if it cannot.
std::optional<std::string> refusal(const ButtonDef& b, storage::GridSize grid) {
  if (b.position < 0 || std::int64_t{b.position} >= std::int64_t{grid.cols} * grid.rows)
    return error_text::off_grid(b.position, grid.cols, grid.rows);
  for (auto [which, icon] : {std::pair{"icon", &b.icon}, std::pair{"toggle icon", &b.toggle_icon}}) {
    if (!*icon) continue;
    if (auto n = icon_bytes(**icon); n > kMaxIconBytes) return error_text::icon_too_large(which, n, kMaxIconBytes);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<ServerMessage>> upsert(LayoutUpsert m, const WsServerState& state) {
  auto read_grid = storage::read_grid_size(state.pool());
  auto grid = co_await std::move(read_grid);
  if (!grid) co_return storage_failure(m.id, grid.error());
  if (auto why = refusal(m.button, *grid)) co_return make_error(m.id, error_code::invalid_button, std::move(*why));
  auto write = storage::upsert_button_row(state.pool(), storage::layout_key(*grid), std::move(m.button));
  auto r = co_await std::move(write);
  // Past the button's or the layout's bound: the phone's button is refused, nothing was stored.
  if (!r && r.error().kind == storage::StorageError::Kind::Refused)
    co_return make_error(m.id, error_code::invalid_button, r.error().text());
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

Reply on_metrics(ClientMessage m, const WsServerState& state, const Caller& from) {
  co_return co_await metrics(std::get<DeviceMetrics>(std::move(m)), state, from.pubkey);
}
Reply on_fetch(ClientMessage m, const WsServerState& state, const Caller&) {
  co_return co_await build_layout_full(std::get<LayoutFetch>(std::move(m)).id, state);
}
// Not a coroutine: the press's own is the only one a press makes here (each costs a frame).
Reply on_press(ClientMessage m, const WsServerState& state, const Caller& from) {
  return press(std::get<ButtonPress>(std::move(m)), state, from.received);
}
Reply on_upsert(ClientMessage m, const WsServerState& state, const Caller&) {
  co_return co_await upsert(std::get<LayoutUpsert>(std::move(m)), state);
}
Reply on_delete(ClientMessage m, const WsServerState& state, const Caller&) {
  co_return co_await remove(std::get<LayoutDelete>(std::move(m)), state);
}

namespace {
Reply answer(ServerMessage m) { co_return std::move(m); }
}  // namespace

// A request goes to its kind's handler (the table in link/kinds.hpp); every other kind gets the
// refusal of its phase. Not a coroutine: a request's answer is its handler's own.
Reply handle_authenticated(ClientMessage message, const WsServerState& state, const Caller& from) {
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
  if (auto* handle = std::get_if<Request>(&kind.handle)) return (*handle)(std::move(message), state, from);
  return answer(make_error(message_id(message), error_code::bad_frame, error_text::no_route(kind.type)));
}

void notify_device_connection(const WsServerState& state, std::string_view kind, std::string_view addr,
                              std::string_view name) {
  if (!state.notifications_enabled().load(std::memory_order_relaxed)) return;
  bool connected = kind == "connected";
  const bool named = !name.empty() && name != "device";
  auto title = i18n::t(connected ? "notification.deviceConnectedTitle" : "notification.deviceDisconnectedTitle");
  auto body = i18n::t(connected ? "notification.deviceConnectedBody" : "notification.deviceDisconnectedBody",
                      {{"addr", std::string(named ? name : addr)}});
  // AppHandle reports no failures of its own; a throwing implementation is logged and skipped.
  try {
    state.app().notify(std::move(title), std::move(body));
  } catch (const std::exception& e) {
    vlog::warn(vlog::kWsServer, "notification failed", {vlog::field("error", e.what())});
  }
  std::string payload;
  json::Writer w(payload);
  w.begin_object().member("addr", addr).member("kind", kind);
  if (named) w.member("name", name);
  w.end_object();
  emit_to_ui(state, "device-toast", std::move(payload));
}

}  // namespace phone_link
