// The OBS commands: status, connect, disconnect, the stored configuration (password in the secret
// store) and the scene and audio-input lists of the button editor. All asynchronous.
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// obs_status, obs_connect, obs_disconnect, obs_set_config, obs_get_config, obs_list_scenes,
// obs_list_audio_inputs
void register_obs_commands(Catalogue& cat);

}  // namespace commands
