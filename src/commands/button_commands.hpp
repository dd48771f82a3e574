// The grid editor's commands on the current layout: list, upsert, delete and move buttons, read and
// change the grid size (which picks the current layout), reset a layout to its default presets, and
// the labels switch. Edits signal phones on `layout_changed_tx`, except the reset, which emits
// `buttons-changed` and leaves phones as they are.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "storage/pool.hpp"

namespace commands {

// list_buttons, upsert_button, delete_button, move_button, get_grid_size, set_grid_size,
// reset_buttons_to_defaults, get_show_labels, set_show_labels
void register_button_commands(Catalogue& cat);

// Moves a button of `layout_key` to `new_position` (on `new_page_id`, else its own page), swapping
// with the button there. One transaction; the moving button is parked below its page's lowest
// position, so the parking slot is always free. Positions outside 32 bits are refused.
// Errors: "button not found", "button has no page_id", "page {} not found",
// "position {} is out of range", or the database's.
storage::Result<void> move_button_row(const storage::Pool& pool, const std::string& layout_key,
                                      const std::string& button_id, std::int64_t new_position,
                                      const std::optional<std::string>& new_page_id);

}  // namespace commands
