/*
 * Maps the stored grid size to a layout key and gathers what belongs to the current layout. Sizes
 * are clamped both when written and when read, so a setting changed by other means still gives a
 * grid within bounds. read_current_layout goes from grid to key, then to buttons, pages and the
 * label switch.
 */
#include "storage/layout.hpp"

#include <algorithm>

#include "storage/pages.hpp"
#include "storage/settings.hpp"

namespace storage {

std::uint32_t clamp_grid(std::uint32_t n) { return std::clamp(n, kMinGrid, kMaxGrid); }

// Columns come first: 5 columns and 3 rows give "5x3", which split_dimensions takes apart again.
std::string layout_key(GridSize size) { return std::to_string(size.cols) + "x" + std::to_string(size.rows); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> split_dimensions(std::string_view key) {
  // Splits at the first 'x', so "5x3" gives 5 and 3. A zero on either side gives none, and the
  // numbers are not clamped.
  auto x = key.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto cols = parse_u32(key.substr(0, x));
  auto rows = parse_u32(key.substr(x + 1));  // a second 'x' fails here as a non-digit
  if (!cols || !rows || *cols == 0 || *rows == 0) return std::nullopt;
  return std::pair{*cols, *rows};
}

namespace sync {

Result<GridSize> read_grid_size(const Pool& pool) {
  auto cols = sync::get_setting_u32(pool, keys::kGridCols);
  if (!cols) return cols.error();
  auto rows = sync::get_setting_u32(pool, keys::kGridRows);
  if (!rows) return rows.error();
  return GridSize{clamp_grid(cols->value_or(kDefaultGridCols)), clamp_grid(rows->value_or(kDefaultGridRows))};
}

Result<std::string> current_layout_key(const Pool& pool) {
  auto size = sync::read_grid_size(pool);
  if (!size) return size.error();
  return layout_key(*size);
}

Result<bool> read_show_labels(const Pool& pool) {
  auto v = sync::get_setting(pool, keys::kShowLabels);
  if (!v) return v.error();
  // Only the exact text "true" turns labels on; unset, "1" or "True" count as off.
  return *v && **v == "true";
}

Result<void> write_grid_size(const Pool& pool, GridSize size) {
  return pool.with_connection([&](sql::Connection& c) {
    constexpr std::string_view kUpsert =
        "INSERT INTO settings (key, value) VALUES (?, ?)\n"
        "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    // One transaction, so a failure between the writes cannot leave new columns with old rows.
    sql::Transaction tx(c);
    c.execute(kUpsert, keys::kGridCols, std::to_string(clamp_grid(size.cols)));
    c.execute(kUpsert, keys::kGridRows, std::to_string(clamp_grid(size.rows)));
    tx.commit();
  });
}

Result<CurrentLayout> read_current_layout(const Pool& pool) {
  CurrentLayout out;
  auto grid = sync::read_grid_size(pool);
  if (!grid) return grid.error();
  out.grid = *grid;
  auto key = layout_key(*grid);
  // The buttons first: listing them seeds a new layout, with its second page.
  auto buttons = sync::list_buttons_for_layout(pool, key, std::nullopt);
  if (!buttons) return buttons.error();
  out.buttons = std::move(*buttons);
  auto pages = sync::list_pages_for_layout(pool, key);
  if (!pages) return pages.error();
  out.pages = std::move(*pages);
  auto labels = sync::read_show_labels(pool);
  // A failed read of this setting only hides the labels, while a failed read of the grid, buttons
  // or pages fails the whole call.
  out.show_labels = labels && *labels;
  return out;
}

}  // namespace sync
}  // namespace storage
