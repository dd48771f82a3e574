// Label and icon patches that plug-ins make to every button of one action in the current layout:
// the single forms (phones get a fresh `layout.full`) and the batch forms, which can tell phones
// about just the changed buttons (`layout.patch`, with popover rows) instead of the whole layout.
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// patch_button_label, patch_button_label_by_type, patch_button_icon, patch_button_labels_batch,
// patch_button_icons_batch
void register_label_commands(Catalogue& cat);

}  // namespace commands
