// The grid editor's commands on the current layout: list, upsert, delete and move buttons, read and
// change the grid size (which picks the current layout), reset a layout to its default presets, and
// the labels switch. Edits signal phones on `layout_changed_tx`, except the reset, which emits
// `buttons-changed` and leaves phones as they are. A new grid size or labels setting is also emitted
// to the UI (`grid-size-changed` with the GridSize, `show-labels-changed` with the flag).
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// list_buttons, upsert_button, delete_button, move_button, get_grid_size, set_grid_size,
// reset_buttons_to_defaults, get_show_labels, set_show_labels
void register_button_commands(Catalogue& cat);

}  // namespace commands
