#include "link/requests.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/i18n.hpp"
#include "base/log.hpp"
#include "json/writer.hpp"
#include "link/db.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"

namespace phone_link {
namespace {

namespace asio = boost::asio;

ServerMessage storage_failure(std::string id, const storage::StorageError& e) {
  return make_error(std::move(id), error_code::storage_error, e.text());
}

asio::awaitable<std::optional<ServerMessage>> press(ButtonPress m, const WsServerState& state) {
  auto get = [&] { return storage::sync::get_button(state.pool(), m.button_id); };
  auto found = co_await on_pool(state.pool(), get);
  if (!found) co_return storage_failure(m.id, found.error());
  if (!*found) co_return make_error(m.id, error_code::not_found, error_text::button_not_found(m.button_id));
  const auto& b = **found;
  auto r = co_await state.executor().execute(b.id, b.action_type, b.action_value);
  if (!r) co_return make_error(m.id, error_code::exec_error, r.error().text());
  co_return std::nullopt;
}

asio::awaitable<std::optional<ServerMessage>> upsert(LayoutUpsert m, const WsServerState& state) {
  auto read_key = [&] { return storage::sync::current_layout_key(state.pool()); };
  auto key = co_await on_pool(state.pool(), read_key);
  if (!key) co_return storage_failure(m.id, key.error());
  auto write = [&] { return storage::sync::upsert_button_row(state.pool(), *key, m.button); };
  auto r = co_await on_pool(state.pool(), write);
  if (!r) co_return storage_failure(m.id, r.error());
  state.layout_changed_tx().send(LayoutChanged{});
  co_return co_await build_layout_full(std::move(m.id), state);
}

asio::awaitable<std::optional<ServerMessage>> remove(LayoutDelete m, const WsServerState& state) {
  auto del = [&] { return storage::sync::delete_button_by_id(state.pool(), m.button_id); };
  auto r = co_await on_pool(state.pool(), del);
  if (!r) co_return storage_failure(m.id, r.error());
  state.layout_changed_tx().send(LayoutChanged{});
  co_return co_await build_layout_full(std::move(m.id), state);
}

asio::awaitable<std::optional<ServerMessage>> metrics(DeviceMetrics m, const WsServerState& state,
                                                      const std::string& pubkey) {
  auto guard = co_await state.connected().lock.lock();
  auto& map = state.connected().by_pubkey;
  if (auto it = map.find(pubkey); it != map.end()) {
    auto& d = it->second;
    d.screen_width = m.screen_width;
    d.screen_height = m.screen_height;
    d.safe_area_top = m.safe_area_top;
    d.safe_area_right = m.safe_area_right;
    d.safe_area_bottom = m.safe_area_bottom;
    d.safe_area_left = m.safe_area_left;
    d.landscape_orientation = m.landscape_orientation;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ServerMessage> build_layout_full(std::string id, const WsServerState& state) {
  // One trip to the pool for the four reads.
  struct Snapshot {
    storage::GridSize grid;
    std::vector<Page> pages;
    std::vector<ButtonDef> buttons;
    bool show_labels = false;
  };
  auto read = [&]() -> storage::Result<Snapshot> {
    const auto& pool = state.pool();
    Snapshot s;
    auto grid = storage::sync::read_grid_size(pool);
    if (!grid) return grid.error();
    s.grid = *grid;
    auto key = storage::layout_key(s.grid);
    auto pages = storage::sync::list_pages_for_layout(pool, key);
    if (!pages) return pages.error();
    s.pages = std::move(*pages);
    auto buttons = storage::sync::list_buttons_for_layout(pool, key, std::nullopt);
    if (!buttons) return buttons.error();
    s.buttons = std::move(*buttons);
    auto labels = storage::sync::read_show_labels(pool);
    s.show_labels = labels && *labels;
    return s;
  };
  auto snap = co_await on_pool(state.pool(), read);
  if (!snap) co_return storage_failure(std::move(id), snap.error());
  auto* grid = &snap->grid;
  auto* pages = &snap->pages;
  auto* buttons = &snap->buttons;
  if (pages->size() > kMaxSnapshotPages) pages->resize(kMaxSnapshotPages);
  std::unordered_set<std::string> page_ids;
  for (auto& p : *pages) page_ids.insert(p.id);
  std::erase_if(*buttons, [&](const ButtonDef& b) { return !b.page_id || !page_ids.contains(*b.page_id); });
  LayoutFull full;
  full.id = std::move(id);
  full.buttons = std::move(*buttons);
  full.cols = std::min(grid->cols, kMaxSnapshotGrid);
  full.rows = std::min(grid->rows, kMaxSnapshotGrid);
  full.show_labels = snap->show_labels;
  full.pages = std::move(*pages);
  co_return full;
}

asio::awaitable<std::optional<ServerMessage>> handle_authenticated(ClientMessage message, const WsServerState& state,
                                                                   const std::string& pubkey) {
  auto already = [&](std::string_view text) -> std::optional<ServerMessage> {
    return make_error(message_id(message), error_code::already_authenticated, std::string(text));
  };
  switch (message.index()) {
    case 0:  // auth.handshake
    case 1:  // auth.reconnect
    case 2:  // pair.request
      co_return already(error_text::already_authenticated);
    case 3:
      co_return co_await metrics(std::get<DeviceMetrics>(std::move(message)), state, pubkey);
    case 4:
      co_return co_await build_layout_full(std::get<LayoutFetch>(std::move(message)).id, state);
    case 5:
      co_return co_await press(std::get<ButtonPress>(std::move(message)), state);
    case 6:
      co_return co_await upsert(std::get<LayoutUpsert>(std::move(message)), state);
    case 7:
      co_return co_await remove(std::get<LayoutDelete>(std::move(message)), state);
    case 8:
      co_return already(error_text::noise_init_after_handshake);
    default:
      co_return make_error(message_id(message), error_code::bad_frame, std::string(error_text::nested_noise_frame));
  }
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
  try {
    state.app().emit("device-toast", std::move(payload));
  } catch (const std::exception& e) {
    vlog::warn(vlog::kWsServer, "emit device-toast failed", {vlog::field("error", e.what())});
  }
}

}  // namespace phone_link
