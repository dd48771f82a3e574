// Preferences kept in the settings store: whether the tray icon is wanted, and the interface
// language, which also becomes the back end's current language once stored.
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// get_tray_visible, set_language
void register_preference_commands(Catalogue& cat);

}  // namespace commands
