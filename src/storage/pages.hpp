// Pages and buttons of each layout: listing (which creates a layout's first page and seeds its
// presets once), reading a button by id, upsert, delete, and the batch relabel and re-icon updates.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/pool.hpp"
#include "storage/records.hpp"

namespace storage {

// "default-" + layout key.
std::string first_page_id(std::string_view layout_key);

// What one button and one layout may hold, in bytes of their texts (ids, labels, icons, action type
// and value, popover rows). A button holds an icon at the phones' bound (12 MiB of image, 16 MiB as
// a data URL) with room to spare; a layout holds one full 8 x 8 page whose icons are data URLs of
// nearly 512 KiB (images of about 380 KiB), or eight such pages of 64 KiB icons. A full layout costs
// each phone one push of about that size and the back end one copy of it as text.
inline constexpr std::uint64_t kMaxButtonBytes = 20u << 20;
inline constexpr std::uint64_t kMaxLayoutBytes = 32u << 20;
std::uint64_t button_bytes(const ButtonDef& b);
// The texts of refusals past the bounds.
std::string button_too_large(std::uint64_t bytes);
std::string layout_too_large(std::uint64_t bytes);
// Runs `update` (statements that change buttons of the layout) in one transaction, kept only when it
// leaves the layout and its largest button within their bounds or no larger than before; else
// Refused and nothing changed.
Result<void> update_within_bounds(sql::Connection& c, std::string_view layout_key, const std::function<void()>& update);

// Row decoders shared with callers that run their own SELECTs on `buttons` / `pages`: columns are
// found by name; a required column that is missing or of the wrong kind throws sql::Error.
ButtonDef button_from_row(const sql::Statement& row);
Page page_from_row(const sql::Statement& row);
// Every remaining row as a button, the columns found by name once for all of them.
std::vector<ButtonDef> buttons_from_rows(sql::Statement& st);

inline constexpr std::string_view kButtonColumns =
    "id, page_id, position, label, sub_label, icon, toggle_icon, action_type, action_value, show_label";

namespace sync {
// The id of the layout's page with the lowest position; creates "default-<key>" (name "1",
// position 0) when the layout has none. Safe when two callers create it at once.
Result<std::string> ensure_first_page(const Pool& pool, std::string_view layout_key);
Result<std::vector<Page>> list_pages_for_layout(const Pool& pool, std::string_view layout_key);
// Seeds the layout's presets first. Without a page: every button ordered by page id text, then
// position; with one: that page's buttons by position. Within kMaxLayoutBytes: past it a button comes
// without its icons, or not at all when its texts alone would pass it.
Result<std::vector<ButtonDef>> list_buttons_for_layout(const Pool& pool, std::string_view layout_key,
                                                       const std::optional<std::string>& page_id);
Result<std::optional<ButtonDef>> get_button(const Pool& pool, std::string_view id);
// Errors (Other): "button.page_id is required", "page {id} not found" (page not in this layout);
// (Refused) past kMaxButtonBytes, or when a button that grows would take its layout past
// kMaxLayoutBytes (a layout stored beyond it can still shrink).
Result<void> upsert_button_row(const Pool& pool, std::string_view layout_key, const ButtonDef& button);
Result<void> delete_button_by_id(const Pool& pool, std::string_view id);
Result<std::vector<ButtonDef>> find_buttons_by_action(const Pool& pool, std::string_view layout_key,
                                                      std::string_view action_type, std::string_view action_value);
Result<void> set_labels_by_type(const Pool& pool, std::string_view layout_key, std::string_view action_type,
                                const std::optional<std::string>& label, const std::optional<std::string>& sub_label);
Result<void> set_icons_by_action(const Pool& pool, std::string_view layout_key, std::string_view action_type,
                                 const std::optional<std::string>& icon, const std::optional<std::string>& toggle_icon,
                                 const std::optional<std::string>& action_value);
}  // namespace sync

asio::awaitable<Result<std::vector<Page>>> list_pages_for_layout(Pool pool, std::string layout_key);
asio::awaitable<Result<std::vector<ButtonDef>>> list_buttons_for_layout(Pool pool, std::string layout_key,
                                                                        std::optional<std::string> page_id);
asio::awaitable<Result<std::optional<ButtonDef>>> get_button(Pool pool, std::string id);
asio::awaitable<Result<void>> upsert_button_row(Pool pool, std::string layout_key, ButtonDef button);
asio::awaitable<Result<void>> delete_button_by_id(Pool pool, std::string id);

}  // namespace storage
