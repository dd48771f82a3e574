// The command catalogue: every command the web UI and its plug-ins can invoke, added area by area.
// A name that no area registers is answered "Command {name} not found" by the dispatcher.
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// Adds every area's commands to `cat`.
void register_all_commands(Catalogue& cat);

// A catalogue holding every command.
Catalogue build_catalogue();

}  // namespace commands
