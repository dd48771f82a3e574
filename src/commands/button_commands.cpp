#include "commands/button_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "commands/command_support.hpp"
#include "commands/records.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/presets.hpp"
#include "storage/settings.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;
using storage::StorageError;
using storage::sql::Connection;

constexpr std::string_view kFindAt = "SELECT id FROM buttons WHERE layout_key = ? AND page_id = ? AND position = ?";

// A position no button of `page_id` holds: one below the page's lowest.
std::int64_t parking_slot(Connection& c, const std::string& page_id) {
  return c.query_int64("SELECT COALESCE(MIN(position), 0) - 1 FROM buttons WHERE page_id = ?", page_id);
}

storage::Result<void> swap_positions_in_page(const storage::Pool& pool, const std::string& layout_key,
                                             const std::string& page_id, std::int64_t old_position,
                                             std::int64_t new_position) {
  return pool.with_connection([&](Connection& c) {
    storage::sql::Transaction tx(c);
    auto first = c.query_text(kFindAt, layout_key, page_id, old_position);
    if (!first) return;  // nothing at the old place: rolled back, and no failure
    auto occupant = c.query_text(kFindAt, layout_key, page_id, new_position);
    c.execute("UPDATE buttons SET position = ? WHERE id = ?", parking_slot(c, page_id), *first);
    if (occupant) c.execute("UPDATE buttons SET position = ? WHERE id = ?", old_position, *occupant);
    c.execute("UPDATE buttons SET position = ? WHERE id = ?", new_position, *first);
    tx.commit();
  });
}

asio::awaitable<JsonResult> list_buttons(StatePtr state, std::optional<std::string> page_id) {
  storage::Pool pool = state->pool();
  auto job = [pool, page_id]() -> storage::Result<std::vector<storage::ButtonDef>> {
    auto key = storage::sync::current_layout_key(pool);
    if (!key) return key.error();
    return storage::sync::list_buttons_for_layout(pool, *key, page_id);
  };
  auto buttons = co_await on_pool(pool, std::move(job));
  if (!buttons) co_return json_err(buttons.error().text());
  co_return json_ok(buttons_json(*buttons));
}

// Runs `change` with the current layout key, signals phones once it succeeded, then answers the
// buttons of that layout (of `page_id` when given).
template <class Change>
asio::awaitable<JsonResult> edit_then_list(StatePtr state, std::optional<std::string> page_id, Change change) {
  storage::Pool pool = state->pool();
  auto edit = [pool, change]() -> storage::Result<std::string> {
    auto key = storage::sync::current_layout_key(pool);
    if (!key) return key.error();
    if (auto r = change(pool, *key); !r) return r.error();
    return key;
  };
  auto key = co_await on_pool(pool, std::move(edit));
  if (!key) co_return json_err(key.error().text());
  signal_layout_changed(*state);
  auto list = [pool, key = *key, page_id]() { return storage::sync::list_buttons_for_layout(pool, key, page_id); };
  auto buttons = co_await on_pool(pool, std::move(list));
  if (!buttons) co_return json_err(buttons.error().text());
  co_return json_ok(buttons_json(*buttons));
}

asio::awaitable<JsonResult> upsert_button(StatePtr state, storage::ButtonDef button) {
  auto page_id = button.page_id;
  auto job = [button](const storage::Pool& pool, const std::string& key) {
    return storage::sync::upsert_button_row(pool, key, button);
  };
  co_return co_await edit_then_list(state, page_id, std::move(job));
}

asio::awaitable<JsonResult> delete_button(StatePtr state, std::string id, std::optional<std::string> page_id) {
  auto job = [id](const storage::Pool& pool, const std::string&) {
    return storage::sync::delete_button_by_id(pool, id);
  };
  co_return co_await edit_then_list(state, page_id, std::move(job));
}

asio::awaitable<JsonResult> move_button(StatePtr state, std::string button_id, std::int64_t new_position,
                                        std::optional<std::string> new_page_id, std::optional<std::string> page_id) {
  auto job = [button_id, new_position, new_page_id](const storage::Pool& pool, const std::string& key) {
    return move_button_row(pool, key, button_id, new_position, new_page_id);
  };
  co_return co_await edit_then_list(state, page_id, std::move(job));
}

asio::awaitable<JsonResult> get_grid_size(StatePtr state) {
  storage::Pool pool = state->pool();
  auto job = [pool]() { return storage::sync::read_grid_size(pool); };
  auto size = co_await on_pool(pool, std::move(job));
  if (!size) co_return json_err(size.error().text());
  co_return json_ok(grid_size_json(*size));
}

asio::awaitable<JsonResult> set_grid_size(StatePtr state, std::uint32_t cols, std::uint32_t rows) {
  storage::Pool pool = state->pool();
  storage::GridSize size{storage::clamp_grid(cols), storage::clamp_grid(rows)};
  // Both settings in one transaction: no reader ever sees half a grid size.
  auto job = [pool, size]() -> storage::Result<void> {
    if (auto r = storage::sync::write_grid_size(pool, size); !r) return r;
    auto key = storage::layout_key(size);
    if (auto r = storage::sync::ensure_first_page(pool, key); !r) return r.error();
    return storage::sync::seed_default_presets(pool, key);
  };
  auto made = co_await on_pool(pool, std::move(job));
  if (!made) co_return json_err(made.error().text());
  signal_layout_changed(*state);
  co_return co_await get_grid_size(state);
}

asio::awaitable<UnitResult> reset_buttons_to_defaults(AppPtr app, StatePtr state) {
  storage::Pool pool = state->pool();
  auto job = [pool]() -> storage::Result<void> {
    auto key = storage::sync::current_layout_key(pool);
    if (!key) return key.error();
    auto wiped = pool.with_connection([&](Connection& c) {
      storage::sql::Transaction tx(c);
      c.execute("DELETE FROM buttons WHERE layout_key = ?", *key);
      c.execute("DELETE FROM settings WHERE key = ?", storage::preset_flag_key(*key));
      tx.commit();
    });
    if (!wiped) return wiped;
    return storage::sync::seed_default_presets(pool, *key);
  };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return unit_err(r.error().text());
  // Phones are not told: they keep the old buttons until their next fetch or signalled change.
  emit_null(*app, "buttons-changed");
  co_return UnitResult{};
}

asio::awaitable<util::Result<bool>> get_show_labels(StatePtr state) {
  storage::Pool pool = state->pool();
  auto job = [pool]() { return storage::sync::read_show_labels(pool); };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return util::Result<bool>(boost::system::in_place_error, r.error().text());
  co_return *r;
}

asio::awaitable<util::Result<bool>> set_show_labels(StatePtr state, bool value) {
  storage::Pool pool = state->pool();
  auto job = [pool, value]() {
    return storage::sync::set_setting(pool, storage::keys::kShowLabels, value ? "true" : "false");
  };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return util::Result<bool>(boost::system::in_place_error, r.error().text());
  signal_layout_changed(*state);
  co_return value;
}

}  // namespace

storage::Result<void> move_button_row(const storage::Pool& pool, const std::string& layout_key,
                                      const std::string& button_id, std::int64_t new_position,
                                      const std::optional<std::string>& new_page_id) {
  // Stored positions are 32-bit; a wider one could never be read back.
  if (new_position < std::numeric_limits<std::int32_t>::min() ||
      new_position > std::numeric_limits<std::int32_t>::max()) {
    return StorageError::other(fmt::format("position {} is out of range", new_position));
  }
  auto button = storage::sync::get_button(pool, button_id);
  if (!button) return button.error();
  if (!*button) return StorageError::other("button not found");
  if (!(*button)->page_id) return StorageError::other("button has no page_id");
  const std::string current_page = *(*button)->page_id;
  const std::string target_page = new_page_id.value_or(current_page);
  const std::int64_t old_position = (*button)->position;

  auto page_ok = pool.with_connection([&](Connection& c) {
    return c.query_text("SELECT 1 FROM pages WHERE id = ? AND layout_key = ?", target_page, layout_key).has_value();
  });
  if (!page_ok) return page_ok.error();
  if (!*page_ok) return StorageError::other(fmt::format("page {} not found", target_page));

  if (target_page != current_page) {
    return pool.with_connection([&](Connection& c) {
      storage::sql::Transaction tx(c);
      auto occupant = c.query_text(kFindAt, layout_key, target_page, new_position);
      c.execute("UPDATE buttons SET position = ? WHERE id = ?", parking_slot(c, current_page), button_id);
      constexpr std::string_view kPlace = "UPDATE buttons SET page_id = ?, position = ? WHERE id = ?";
      if (occupant) c.execute(kPlace, current_page, old_position, *occupant);
      c.execute(kPlace, target_page, new_position, button_id);
      tx.commit();
    });
  }
  if (old_position == new_position) return {};
  return swap_positions_in_page(pool, layout_key, current_page, old_position, new_position);
}

void register_button_commands(Catalogue& cat) {
  using phone_link::WsServerState;
  auto state = [] { return arg::state<WsServerState>("state"); };
  cat.add_async("list_buttons", list_buttons, state(), arg::json<std::optional<std::string>>("pageId"));
  cat.add_async("upsert_button", upsert_button, state(), arg::json<storage::ButtonDef>("button"));
  cat.add_async("delete_button", delete_button, state(), arg::json<std::string>("id"),
                arg::json<std::optional<std::string>>("pageId"));
  cat.add_async("move_button", move_button, state(), arg::json<std::string>("buttonId"),
                arg::json<std::int64_t>("newPosition"), arg::json<std::optional<std::string>>("newPageId"),
                arg::json<std::optional<std::string>>("pageId"));
  cat.add_async("get_grid_size", get_grid_size, state());
  cat.add_async("set_grid_size", set_grid_size, state(), arg::json<std::uint32_t>("cols"),
                arg::json<std::uint32_t>("rows"));
  cat.add_async("reset_buttons_to_defaults", reset_buttons_to_defaults, arg::app(), state());
  cat.add_async("get_show_labels", get_show_labels, state());
  cat.add_async("set_show_labels", set_show_labels, state(), arg::json<bool>("value"));
}

}  // namespace commands
