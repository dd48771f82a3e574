// The paired phones: the list (never-disconnected first, then the most recently active), and
// forgetting one, which deletes its row, drops it from the connected map (emitting
// `mobile-disconnected` when it was connected) and ends its session.
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// paired_devices, forget_paired_device
void register_paired_device_commands(Catalogue& cat);

}  // namespace commands
