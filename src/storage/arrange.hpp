// Rearranging layouts: switching the grid (which picks the layout), adding, renaming, deleting and
// reordering pages, moving a button, and putting a layout back to its default presets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/layout.hpp"
#include "storage/pool.hpp"
#include "storage/records.hpp"

namespace storage {

inline constexpr std::size_t kMaxPagesPerLayout = 8;

namespace sync {
// Writes the grid size, then makes sure its layout has a first page and its presets.
Result<void> change_grid_size(const Pool& pool, GridSize size);
// A new page after the layout's last one. Error "page limit reached" at kMaxPagesPerLayout pages.
Result<Page> create_page(const Pool& pool, std::string_view layout_key, std::string_view name);
// Error "page {id} not found".
Result<void> rename_page(const Pool& pool, std::string_view page_id, std::string_view name);
// The page's buttons go with it through the foreign key. Errors "page {id} not found" and
// "cannot delete the only page".
Result<void> delete_page(const Pool& pool, std::string_view page_id);
// Gives the listed pages the positions 0, 1, … in list order, in one transaction. Ids of no page,
// or of another layout, match nothing and are skipped.
Result<void> reorder_pages(const Pool& pool, std::string_view layout_key, const std::vector<std::string>& page_ids);

// Moves a button of `layout_key` to `new_position` (on `new_page_id`, else its own page), swapping
// with the button there. One transaction; the moving button is parked below its page's lowest
// position, so the parking slot is always free. Positions outside 32 bits are refused.
// Errors: "button not found", "button has no page_id", "page {} not found",
// "position {} is out of range", or the database's.
Result<void> move_button(const Pool& pool, std::string_view layout_key, std::string_view button_id,
                         std::int64_t new_position, const std::optional<std::string>& new_page_id);

// Deletes every button of the layout and seeds its presets again.
Result<void> reset_to_presets(const Pool& pool, std::string_view layout_key);
}  // namespace sync

asio::awaitable<Result<void>> change_grid_size(Pool pool, GridSize size);
asio::awaitable<Result<Page>> create_page(Pool pool, std::string layout_key, std::string name);
asio::awaitable<Result<void>> rename_page(Pool pool, std::string page_id, std::string name);
asio::awaitable<Result<void>> delete_page(Pool pool, std::string page_id);
asio::awaitable<Result<void>> reorder_pages(Pool pool, std::string layout_key, std::vector<std::string> page_ids);
asio::awaitable<Result<void>> move_button(Pool pool, std::string layout_key, std::string button_id,
                                          std::int64_t new_position, std::optional<std::string> new_page_id);
asio::awaitable<Result<void>> reset_to_presets(Pool pool, std::string layout_key);

}  // namespace storage
