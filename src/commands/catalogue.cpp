/*
 * Fills one Catalogue by handing it to the register function of each area in turn.
 * register_all_commands adds to a catalogue the caller owns; build_catalogue starts from an empty
 * one and returns it by value.
 */
#include "commands/catalogue.hpp"

#include "commands/action_commands.hpp"
#include "commands/button_commands.hpp"
#include "commands/claude_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/label_commands.hpp"
#include "commands/obs_commands.hpp"
#include "commands/page_commands.hpp"
#include "commands/paired_device_commands.hpp"
#include "commands/plugin_commands.hpp"
#include "commands/preference_commands.hpp"
#include "commands/secret_store_commands.hpp"

namespace commands {

void register_all_commands(Catalogue& cat) {
  // A new area takes effect only once its register function is called here.
  register_page_commands(cat);
  register_button_commands(cat);
  register_label_commands(cat);
  register_paired_device_commands(cat);
  register_preference_commands(cat);
  register_desktop_commands(cat);
  register_action_commands(cat);
  register_claude_commands(cat);
  register_plugin_commands(cat);
  register_obs_commands(cat);
  register_secret_store_commands(cat);
}

Catalogue build_catalogue() {
  Catalogue cat;
  register_all_commands(cat);
  return cat;
}

}  // namespace commands
