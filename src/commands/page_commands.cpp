#include "commands/page_commands.hpp"

#include <fmt/format.h>

#include "commands/command_support.hpp"
#include "commands/records.hpp"
#include "storage/identity.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;
using storage::StorageError;
using storage::sql::Connection;

constexpr std::string_view kPagesChanged = "pages-changed";
constexpr std::string_view kButtonsChanged = "buttons-changed";

asio::awaitable<JsonResult> list_pages(StatePtr state) {
  storage::Pool pool = state->pool();
  auto job = [pool]() -> storage::Result<std::vector<storage::Page>> {
    auto key = storage::sync::current_layout_key(pool);
    if (!key) return key.error();
    return storage::sync::list_pages_for_layout(pool, *key);
  };
  auto pages = co_await on_pool(pool, std::move(job));
  if (!pages) co_return json_err(pages.error().text());
  co_return json_ok(pages_json(*pages));
}

storage::Result<storage::Page> insert_page(const storage::Pool& pool, const std::string& name) {
  auto key = storage::sync::current_layout_key(pool);
  if (!key) return key.error();
  auto pages = storage::sync::list_pages_for_layout(pool, *key);
  if (!pages) return pages.error();
  if (pages->size() >= kMaxPagesPerLayout) return StorageError::other("page limit reached");
  return pool.with_connection([&](Connection& c) {
    auto st = c.prepare("SELECT MAX(position) FROM pages WHERE layout_key = ?");
    st.bind_all(*key);
    std::int64_t position = 0;
    if (st.step() && st.column_type(0) != storage::sql::Type::Null) position = st.column_int64(0) + 1;
    st.run();
    storage::Page page{storage::new_uuid_v4(), name, static_cast<std::int32_t>(position)};
    c.execute("INSERT INTO pages (id, layout_key, name, position) VALUES (?, ?, ?, ?)", page.id, *key, page.name,
              std::int64_t{page.position});
    return page;
  });
}

asio::awaitable<JsonResult> create_page(AppPtr app, StatePtr state, std::string name) {
  storage::Pool pool = state->pool();
  auto job = [pool, name]() { return insert_page(pool, name); };
  auto page = co_await on_pool(pool, std::move(job));
  if (!page) co_return json_err(page.error().text());
  signal_layout_changed(*state);
  emit_null(*app, kPagesChanged);
  co_return json_ok(page_json(*page));
}

asio::awaitable<UnitResult> rename_page(AppPtr app, StatePtr state, std::string page_id, std::string name) {
  storage::Pool pool = state->pool();
  auto job = [pool, page_id, name]() -> storage::Result<void> {
    auto changed = pool.with_connection(
        [&](Connection& c) { return c.execute("UPDATE pages SET name = ? WHERE id = ?", name, page_id); });
    if (!changed) return changed.error();
    if (*changed == 0) return StorageError::other(fmt::format("page {} not found", page_id));
    return {};
  };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return unit_err(r.error().text());
  signal_layout_changed(*state);
  emit_null(*app, kPagesChanged);
  co_return UnitResult{};
}

// Statements one by one, no transaction: the page's buttons go with it through the foreign key.
storage::Result<void> remove_page(const storage::Pool& pool, const std::string& page_id) {
  return pool.with_connection([&](Connection& c) -> storage::Result<void> {
    auto layout = c.query_text("SELECT layout_key FROM pages WHERE id = ?", page_id);
    if (!layout) return StorageError::other(fmt::format("page {} not found", page_id));
    if (c.query_int64("SELECT COUNT(*) FROM pages WHERE layout_key = ?", *layout) < 2) {
      return StorageError::other("cannot delete the only page");
    }
    c.execute("DELETE FROM pages WHERE id = ?", page_id);
    return {};
  });
}

asio::awaitable<UnitResult> delete_page(AppPtr app, StatePtr state, std::string page_id) {
  storage::Pool pool = state->pool();
  auto job = [pool, page_id]() { return remove_page(pool, page_id); };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return unit_err(r.error().text());
  signal_layout_changed(*state);
  emit_null(*app, kPagesChanged);
  emit_null(*app, kButtonsChanged);
  co_return UnitResult{};
}

// Every listed page is parked on a negative position first, so pages can swap places without
// tripping the uniqueness of (layout_key, position). Ids of no page, or of another layout, match
// nothing and are skipped.
storage::Result<void> renumber_pages(const storage::Pool& pool, const std::vector<std::string>& ids) {
  auto key = storage::sync::current_layout_key(pool);
  if (!key) return key.error();
  return pool.with_connection([&](Connection& c) {
    storage::sql::Transaction tx(c);
    constexpr std::string_view kSet = "UPDATE pages SET position = ? WHERE id = ? AND layout_key = ?";
    for (std::size_t i = 0; i < ids.size(); ++i) c.execute(kSet, -static_cast<std::int64_t>(i + 1), ids[i], *key);
    for (std::size_t i = 0; i < ids.size(); ++i) c.execute(kSet, static_cast<std::int64_t>(i), ids[i], *key);
    tx.commit();
  });
}

asio::awaitable<UnitResult> reorder_pages(AppPtr app, StatePtr state, std::vector<std::string> page_ids) {
  storage::Pool pool = state->pool();
  auto job = [pool, page_ids]() { return renumber_pages(pool, page_ids); };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return unit_err(r.error().text());
  signal_layout_changed(*state);
  emit_null(*app, kPagesChanged);
  co_return UnitResult{};
}

}  // namespace

void register_page_commands(Catalogue& cat) {
  using phone_link::WsServerState;
  cat.add_async("list_pages", list_pages, arg::state<WsServerState>("state"));
  cat.add_async("create_page", create_page, arg::app(), arg::state<WsServerState>("state"),
                arg::json<std::string>("name"));
  cat.add_async("rename_page", rename_page, arg::app(), arg::state<WsServerState>("state"),
                arg::json<std::string>("pageId"), arg::json<std::string>("name"));
  cat.add_async("delete_page", delete_page, arg::app(), arg::state<WsServerState>("state"),
                arg::json<std::string>("pageId"));
  cat.add_async("reorder_pages", reorder_pages, arg::app(), arg::state<WsServerState>("state"),
                arg::json<std::vector<std::string>>("pageIds"));
}

}  // namespace commands
