/*
 * Edits buttons and pages through SQL run on a pooled connection. A button move is first checked
 * by move_button in pool calls of their own, then written by one of two helpers in a single
 * transaction, depending on whether the page changes. Both helpers set the moving button aside
 * before anything takes its old place, so no two buttons share a position between statements.
 * Switching the grid and resetting a layout both end by seeding presets.
 */
#include "storage/arrange.hpp"

#include <fmt/format.h>

#include <limits>

#include "storage/identity.hpp"
#include "storage/pages.hpp"
#include "storage/presets.hpp"
#include "storage/settings.hpp"
#include "util/encoding.hpp"

namespace storage {
namespace {

using sql::Connection;

constexpr std::string_view kFindAt = "SELECT id FROM buttons WHERE layout_key = ? AND page_id = ? AND position = ?";
constexpr std::string_view kSetPosition = "UPDATE buttons SET position = ? WHERE id = ?";

// A position no button of `page_id` holds: one below the page's lowest.
std::int64_t parking_slot(Connection& c, std::string_view page_id) {
  // MIN over no rows is NULL, so an empty page gives 0 - 1 = -1. Lowest position 0 also gives -1,
  // and lowest 3 gives 2, which is just as free.
  return c.query_int64("SELECT COALESCE(MIN(position), 0) - 1 FROM buttons WHERE page_id = ?", page_id);
}

// Exchanges two places in up to three updates. With A at 2, B at 5 and the page's lowest at 0, A
// goes to -1, B to 2, then A to 5. With nobody at 5 the middle update is skipped and place 2 is
// left empty.
Result<void> swap_positions_in_page(const Pool& pool, std::string_view layout_key, std::string_view page_id,
                                    std::int64_t old_position, std::int64_t new_position) {
  return pool.with_connection([&](Connection& c) {
    sql::Transaction tx(c);
    // The mover is looked up again by its place inside the transaction, so a place that has
    // emptied since the caller read it changes nothing.
    auto first = c.query_text(kFindAt, layout_key, page_id, old_position);
    if (!first) return;  // nothing at the old place: rolled back, and no failure
    auto occupant = c.query_text(kFindAt, layout_key, page_id, new_position);
    c.execute(kSetPosition, parking_slot(c, page_id), *first);
    if (occupant) c.execute(kSetPosition, old_position, *occupant);
    c.execute(kSetPosition, new_position, *first);
    tx.commit();
  });
}

// Like the in-page swap, but the occupant of the target place moves to the other page. With A at 3
// on page p and B at 0 on page q, A is parked on p, B goes to 3 on p, and A goes to 0 on q.
Result<void> move_to_page(const Pool& pool, std::string_view layout_key, std::string_view button_id,
                          std::string_view from_page, std::int64_t old_position, std::string_view to_page,
                          std::int64_t new_position) {
  return pool.with_connection([&](Connection& c) {
    sql::Transaction tx(c);
    auto occupant = c.query_text(kFindAt, layout_key, to_page, new_position);
    // The button still belongs to `from_page` here, so the parking slot must be measured on that
    // page, not on the target.
    c.execute(kSetPosition, parking_slot(c, from_page), button_id);
    constexpr std::string_view kPlace = "UPDATE buttons SET page_id = ?, position = ? WHERE id = ?";
    if (occupant) c.execute(kPlace, from_page, old_position, *occupant);
    c.execute(kPlace, to_page, new_position, button_id);
    tx.commit();
  });
}

}  // namespace

namespace sync {

Result<void> change_grid_size(const Pool& pool, GridSize size) {
  // Committed on its own: if a later step fails, the new grid size stays stored.
  if (auto r = sync::write_grid_size(pool, size); !r) return r;
  auto key = layout_key(size);
  if (auto r = sync::ensure_first_page(pool, key); !r) return r.error();
  return sync::seed_default_presets(pool, key);
}

Result<Page> create_page(const Pool& pool, std::string_view layout_key, std::string_view name) {
  auto pages = sync::list_pages_for_layout(pool, layout_key);
  if (!pages) return pages.error();
  if (pages->size() >= kMaxPagesPerLayout) return StorageError::other("page limit reached");
  return pool.with_connection([&](Connection& c) {
    auto st = c.prepare("SELECT MAX(position) FROM pages WHERE layout_key = ?");
    st.bind_all(layout_key);
    std::int64_t position = 0;
    // MAX over no rows still yields one row holding NULL, so the type check leaves the first page
    // at 0. Positions 0, 1 and 4 give 5; gaps are not filled.
    if (st.step() && st.column_type(0) != sql::Type::Null) position = st.column_int64(0) + 1;
    st.run();
    Page page{util::new_uuid_v4(), std::string(name), static_cast<std::int32_t>(position)};
    c.execute("INSERT INTO pages (id, layout_key, name, position) VALUES (?, ?, ?, ?)", page.id, layout_key, page.name,
              std::int64_t{page.position});
    return page;
  });
}

Result<void> rename_page(const Pool& pool, std::string_view page_id, std::string_view name) {
  // SQLite counts matched rows even when the value stays the same, so giving a page its present
  // name is not mistaken for a missing page.
  auto changed = pool.with_connection(
      [&](Connection& c) { return c.execute("UPDATE pages SET name = ? WHERE id = ?", name, page_id); });
  if (!changed) return changed.error();
  if (*changed == 0) return StorageError::other(fmt::format("page {} not found", page_id));
  return {};
}

// Statements one by one, no transaction: the page's buttons go with it through the foreign key.
Result<void> delete_page(const Pool& pool, std::string_view page_id) {
  // The return type is spelled out because the lambda returns both a StorageError and {}, which
  // deduction cannot unite.
  return pool.with_connection([&](Connection& c) -> Result<void> {
    auto layout = c.query_text("SELECT layout_key FROM pages WHERE id = ?", page_id);
    if (!layout) return StorageError::other(fmt::format("page {} not found", page_id));
    // The count includes the page itself, so 1 means it is the layout's last.
    if (c.query_int64("SELECT COUNT(*) FROM pages WHERE layout_key = ?", *layout) < 2) {
      return StorageError::other("cannot delete the only page");
    }
    // The other pages keep their positions: deleting 1 from 0, 1, 2 leaves 0 and 2.
    c.execute("DELETE FROM pages WHERE id = ?", page_id);
    return {};
  });
}

// Every listed page is parked on a negative position first, so pages can swap places without
// tripping the uniqueness of (layout_key, position).
Result<void> reorder_pages(const Pool& pool, std::string_view layout_key, const std::vector<std::string>& ids) {
  // The list should name every page of the layout. A page left out keeps its position, and a
  // listed page given that same position breaks the uniqueness before the commit.
  return pool.with_connection([&](Connection& c) {
    sql::Transaction tx(c);
    constexpr std::string_view kSet = "UPDATE pages SET position = ? WHERE id = ? AND layout_key = ?";
    // Counting starts at -1 because -0 would be the real position 0. For the list b, a this sets b
    // to -1 and a to -2, and the next loop sets b to 0 and a to 1.
    for (std::size_t i = 0; i < ids.size(); ++i) c.execute(kSet, -static_cast<std::int64_t>(i + 1), ids[i], layout_key);
    for (std::size_t i = 0; i < ids.size(); ++i) c.execute(kSet, static_cast<std::int64_t>(i), ids[i], layout_key);
    tx.commit();
  });
}

Result<void> move_button(const Pool& pool, std::string_view layout_key, std::string_view button_id,
                         std::int64_t new_position, const std::optional<std::string>& new_page_id) {
  // Stored positions are 32-bit; a wider one could never be read back.
  if (new_position < std::numeric_limits<std::int32_t>::min() ||
      new_position > std::numeric_limits<std::int32_t>::max()) {
    return StorageError::other(fmt::format("position {} is out of range", new_position));
  }
  auto button = sync::get_button(pool, button_id);
  if (!button) return button.error();
  // The outer result carries a database error, the inner optional a missing button.
  if (!*button) return StorageError::other("button not found");
  if (!(*button)->page_id) return StorageError::other("button has no page_id");
  const std::string current_page = *(*button)->page_id;
  const std::string target_page = new_page_id.value_or(current_page);
  const std::int64_t old_position = (*button)->position;

  auto page_ok = pool.with_connection([&](Connection& c) {
    // A page of another layout matches nothing and is reported as not found, like an unknown id.
    return c.query_text("SELECT 1 FROM pages WHERE id = ? AND layout_key = ?", target_page, layout_key).has_value();
  });
  if (!page_ok) return page_ok.error();
  if (!*page_ok) return StorageError::other(fmt::format("page {} not found", target_page));

  if (target_page != current_page) {
    return move_to_page(pool, layout_key, button_id, current_page, old_position, target_page, new_position);
  }
  if (old_position == new_position) return {};
  return swap_positions_in_page(pool, layout_key, current_page, old_position, new_position);
}

Result<void> reset_to_presets(const Pool& pool, std::string_view layout_key) {
  auto wiped = pool.with_connection([&](Connection& c) {
    sql::Transaction tx(c);
    // The buttons and the layout's preset flag go together or not at all. Pages are left alone.
    c.execute("DELETE FROM buttons WHERE layout_key = ?", layout_key);
    c.execute("DELETE FROM settings WHERE key = ?", preset_flag_key(layout_key));
    tx.commit();
  });
  if (!wiped) return wiped;
  // Runs after the commit, so if seeding fails the deleted buttons do not come back.
  return sync::seed_default_presets(pool, layout_key);
}

}  // namespace sync
}  // namespace storage
