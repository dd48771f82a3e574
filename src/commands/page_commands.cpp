/*
 * Answers the page strip's requests with coroutines over the storage layer. Listing, creating and
 * reordering first read the current layout key and work under it, while renaming and deleting go
 * by the page id alone. An edit is announced only after storage has accepted it, so a failed one
 * returns its error text and signals nothing. The handlers keep no state between calls: pool,
 * application handle and phone server state come in as arguments bound at registration.
 */
#include "commands/page_commands.hpp"

#include "commands/command_support.hpp"
#include "commands/records.hpp"
#include "storage/arrange.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kPagesChanged = "pages-changed";
constexpr std::string_view kButtonsChanged = "buttons-changed";

asio::awaitable<TextResult> list_pages(PoolPtr pool) {
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  // Without a layout key there is nothing to list under, so the failed read is the answer and the
  // page query never starts.
  if (!key) co_return text_err(key.error().text());
  auto op = storage::list_pages_for_layout(*pool, *key);
  auto pages = co_await std::move(op);
  if (!pages) co_return text_err(pages.error().text());
  co_return text_ok(pages_json(*pages));
}

// Phones and every page of the UI learn of a changed page strip.
void pages_changed(platform::AppHandle& app, const phone_link::WsServerState& state) {
  signal_layout_changed(state);
  emit_null(app, kPagesChanged);
}

asio::awaitable<TextResult> create_page(AppPtr app, PoolPtr pool, StatePtr state, std::string name) {
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  if (!key) co_return text_err(key.error().text());
  auto op = storage::create_page(*pool, *key, name);
  auto page = co_await std::move(op);
  if (!page) co_return text_err(page.error().text());
  pages_changed(*app, *state);
  co_return text_ok(page_json(*page));
}

asio::awaitable<UnitResult> rename_page(AppPtr app, PoolPtr pool, StatePtr state, std::string page_id,
                                        std::string name) {
  // `page_id` and `name` are taken by value, so they live in the coroutine frame and stay valid
  // while this operation is suspended.
  auto op = storage::rename_page(*pool, page_id, name);
  if (auto r = co_await std::move(op); !r) co_return unit_err(r.error().text());
  pages_changed(*app, *state);
  co_return UnitResult{};
}

asio::awaitable<UnitResult> delete_page(AppPtr app, PoolPtr pool, StatePtr state, std::string page_id) {
  auto op = storage::delete_page(*pool, page_id);
  if (auto r = co_await std::move(op); !r) co_return unit_err(r.error().text());
  pages_changed(*app, *state);
  emit_null(*app, kButtonsChanged);
  co_return UnitResult{};
}

asio::awaitable<UnitResult> reorder_pages(AppPtr app, PoolPtr pool, StatePtr state, std::vector<std::string> page_ids) {
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  if (!key) co_return unit_err(key.error().text());
  auto op = storage::reorder_pages(*pool, *key, page_ids);
  if (auto r = co_await std::move(op); !r) co_return unit_err(r.error().text());
  pages_changed(*app, *state);
  co_return UnitResult{};
}

}  // namespace

void register_page_commands(Catalogue& cat) {
  cat.add_async("list_pages", list_pages, pool_arg());
  cat.add_async("create_page", create_page, arg::app(), pool_arg(), state_arg(), arg::json<std::string>("name"));
  // Sources are matched to the handler's parameters by position. Page id and name are both
  // strings, so swapping them would still compile and rename the wrong way round.
  cat.add_async("rename_page", rename_page, arg::app(), pool_arg(), state_arg(), arg::json<std::string>("pageId"),
                arg::json<std::string>("name"));
  cat.add_async("delete_page", delete_page, arg::app(), pool_arg(), state_arg(), arg::json<std::string>("pageId"));
  cat.add_async("reorder_pages", reorder_pages, arg::app(), pool_arg(), state_arg(),
                arg::json<std::vector<std::string>>("pageIds"));
}

}  // namespace commands
