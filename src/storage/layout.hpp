// The current grid and its layout key ("2x3": columns, "x", rows), the display settings read
// beside it, and the current layout as a whole. Readers never fail on a bad stored value; only a
// database failure is an error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/pool.hpp"
#include "storage/records.hpp"

namespace storage {

inline constexpr std::uint32_t kDefaultGridCols = 2;
inline constexpr std::uint32_t kDefaultGridRows = 3;
inline constexpr std::uint32_t kMinGrid = 1;
inline constexpr std::uint32_t kMaxGrid = 8;

struct GridSize {
  std::uint32_t cols = kDefaultGridCols;
  std::uint32_t rows = kDefaultGridRows;
  friend bool operator==(const GridSize&, const GridSize&) = default;
};

std::uint32_t clamp_grid(std::uint32_t n);
std::string layout_key(GridSize size);
// "3x4" -> (3, 4); exactly one lower-case 'x', each side parse_u32 and > 0; none otherwise.
std::optional<std::pair<std::uint32_t, std::uint32_t>> split_dimensions(std::string_view key);

// The current grid, its layout's pages and every button of the layout (as list_pages_for_layout
// and list_buttons_for_layout without a page give them), and the labels switch.
struct CurrentLayout {
  GridSize grid;
  std::vector<Page> pages;
  std::vector<ButtonDef> buttons;
  bool show_labels = false;  // also off when it cannot be read
};

namespace sync {
Result<GridSize> read_grid_size(const Pool& pool);  // clamped to 1..8, defaults 2 and 3
Result<std::string> current_layout_key(const Pool& pool);
Result<bool> read_show_labels(const Pool& pool);  // true only for exactly "true"
// Writes both settings (each clamped to 1..8) in one transaction.
Result<void> write_grid_size(const Pool& pool, GridSize size);
// All of it in one trip to the pool.
Result<CurrentLayout> read_current_layout(const Pool& pool);
}  // namespace sync

asio::awaitable<Result<GridSize>> read_grid_size(Pool pool);
asio::awaitable<Result<std::string>> current_layout_key(Pool pool);
asio::awaitable<Result<bool>> read_show_labels(Pool pool);
asio::awaitable<Result<CurrentLayout>> read_current_layout(Pool pool);

}  // namespace storage
