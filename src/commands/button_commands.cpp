/*
 * Carries out the grid editor's reads and edits as coroutines over the storage layer. Upserting,
 * deleting and moving a button go through edit_then_list: read the current layout key, apply the
 * change, signal phones, then answer the fresh list. Changes of the grid size and the labels
 * switch store first and then tell both phones and the UI. A failed step ends the command with its
 * error text before any later step runs.
 */
#include "commands/button_commands.hpp"

#include "commands/command_support.hpp"
#include "commands/records.hpp"
#include "storage/arrange.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/presets.hpp"
#include "storage/settings.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;

// Takes the pool handle and key by value, so the coroutine owns them while it is suspended.
asio::awaitable<TextResult> list_in_layout(storage::Pool pool, std::string key, std::optional<std::string> page_id) {
  auto op = storage::list_buttons_for_layout(pool, key, page_id);
  auto buttons = co_await std::move(op);
  if (!buttons) co_return text_err(buttons.error().text());
  co_return text_ok(buttons_json(*buttons));
}

// The current key is read on each call, as a grid size change may pick another layout.
asio::awaitable<TextResult> list_buttons(PoolPtr pool, std::optional<std::string> page_id) {
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  if (!key) co_return text_err(key.error().text());
  auto op = list_in_layout(*pool, *key, page_id);
  co_return co_await std::move(op);
}

// Runs `change(pool, key)` (an awaitable storage edit) with the current layout key, signals phones
// once it succeeded, then answers the buttons of that layout (of `page_id` when given).
template <class Change>
asio::awaitable<TextResult> edit_then_list(PoolPtr pool, StatePtr state, std::optional<std::string> page_id,
                                           Change change) {
  // The key stays in this frame until the edit has finished, so the awaitable made by change may
  // hold references to it.
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  if (!key) co_return text_err(key.error().text());
  auto edit = change(*pool, *key);
  if (auto r = co_await std::move(edit); !r) co_return text_err(r.error().text());
  // Sent once the edit succeeded and before the list is read, so phones are told even when the
  // listing then fails.
  signal_layout_changed(*state);
  auto op = list_in_layout(*pool, *key, page_id);
  co_return co_await std::move(op);
}

asio::awaitable<TextResult> upsert_button(PoolPtr pool, StatePtr state, storage::ButtonDef button) {
  // Lists the page the button names: one on page "p2" answers the buttons of "p2".
  auto page_id = button.page_id;
  // Captured by value, since the lambda is moved into another coroutine and runs there later.
  auto change = [button](const storage::Pool& p, const std::string& key) {
    return storage::upsert_button_row(p, key, button);
  };
  co_return co_await edit_then_list(pool, state, page_id, std::move(change));
}

asio::awaitable<TextResult> delete_button(PoolPtr pool, StatePtr state, std::string id,
                                          std::optional<std::string> page_id) {
  // The key is unused: the id alone picks the row, while the answer still lists the current
  // layout.
  auto change = [id](const storage::Pool& p, const std::string&) { return storage::delete_button_by_id(p, id); };
  co_return co_await edit_then_list(pool, state, page_id, std::move(change));
}

asio::awaitable<TextResult> move_button(PoolPtr pool, StatePtr state, std::string button_id, std::int64_t new_position,
                                        std::optional<std::string> new_page_id, std::optional<std::string> page_id) {
  // new_page_id is where the button goes; page_id only picks the page to list, so a move from "p1"
  // to "p2" can answer with "p1".
  auto change = [button_id, new_position, new_page_id](const storage::Pool& p, const std::string& key) {
    return storage::move_button(p, key, button_id, new_position, new_page_id);
  };
  co_return co_await edit_then_list(pool, state, page_id, std::move(change));
}

asio::awaitable<TextResult> get_grid_size(PoolPtr pool) {
  auto op = storage::read_grid_size(*pool);
  auto size = co_await std::move(op);
  if (!size) co_return text_err(size.error().text());
  co_return text_ok(grid_size_json(*size));
}

// The UI hears every change of the grid and the labels switch, whoever made it: it does not poll them.
asio::awaitable<TextResult> set_grid_size(PoolPtr pool, StatePtr state, std::uint32_t cols, std::uint32_t rows) {
  // Both sides are clamped before storing, so the size kept can differ from the one asked for.
  storage::GridSize size{storage::clamp_grid(cols), storage::clamp_grid(rows)};
  auto op = storage::change_grid_size(*pool, size);
  if (auto made = co_await std::move(op); !made) co_return text_err(made.error().text());
  signal_layout_changed(*state);
  // Read back, so the UI event and the answer carry the same text as get_grid_size. If the read
  // fails, no event goes out and its error is the answer.
  auto stored = co_await get_grid_size(pool);
  if (stored) phone_link::emit_to_ui(*state, "grid-size-changed", stored->text);
  co_return stored;
}

asio::awaitable<UnitResult> reset_buttons_to_defaults(AppPtr app, PoolPtr pool) {
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  if (!key) co_return unit_err(key.error().text());
  auto op = storage::reset_to_presets(*pool, *key);
  if (auto r = co_await std::move(op); !r) co_return unit_err(r.error().text());
  // Phones are not told: they keep the old buttons until their next fetch or signalled change.
  emit_null(*app, "buttons-changed");
  co_return UnitResult{};
}

asio::awaitable<util::Result<bool>> get_show_labels(PoolPtr pool) {
  auto op = storage::read_show_labels(*pool);
  auto r = co_await std::move(op);
  if (!r) co_return util::err<bool>(r.error().text());
  co_return *r;
}

asio::awaitable<util::Result<bool>> set_show_labels(PoolPtr pool, StatePtr state, bool value) {
  // The flag is stored as text, and the event below sends the same word, which is valid JSON.
  auto op = storage::set_setting(*pool, std::string(storage::keys::kShowLabels), value ? "true" : "false");
  auto r = co_await std::move(op);
  if (!r) co_return util::err<bool>(r.error().text());
  signal_layout_changed(*state);
  phone_link::emit_to_ui(*state, "show-labels-changed", value ? "true" : "false");
  co_return value;
}

}  // namespace

void register_button_commands(Catalogue& cat) {
  // Makes a fresh spec for each command that takes a pageId; null decodes to an empty optional.
  auto page_id = [] { return arg::json<std::optional<std::string>>("pageId"); };
  cat.add_async("list_buttons", list_buttons, pool_arg(), page_id());
  cat.add_async("upsert_button", upsert_button, pool_arg(), state_arg(), arg::json<storage::ButtonDef>("button"));
  cat.add_async("delete_button", delete_button, pool_arg(), state_arg(), arg::json<std::string>("id"), page_id());
  cat.add_async("move_button", move_button, pool_arg(), state_arg(), arg::json<std::string>("buttonId"),
                arg::json<std::int64_t>("newPosition"), arg::json<std::optional<std::string>>("newPageId"), page_id());
  cat.add_async("get_grid_size", get_grid_size, pool_arg());
  cat.add_async("set_grid_size", set_grid_size, pool_arg(), state_arg(), arg::json<std::uint32_t>("cols"),
                arg::json<std::uint32_t>("rows"));
  cat.add_async("reset_buttons_to_defaults", reset_buttons_to_defaults, arg::app(), pool_arg());
  cat.add_async("get_show_labels", get_show_labels, pool_arg());
  cat.add_async("set_show_labels", set_show_labels, pool_arg(), state_arg(), arg::json<bool>("value"));
}

}  // namespace commands
