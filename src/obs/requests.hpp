// The OBS requests the program sends: the four toggles and switches behind the `obs` action and
// the two lists of the button editor. No time-out of their own: run them through
// obs_request_with_timeout. Names go to OBS exactly as given.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "obs/client.hpp"

namespace obs {

template <class T>
using ClientResult = util::Result<T, ClientError>;

// ToggleRecord: whether recording is now active.
boost::asio::awaitable<ClientResult<bool>> obs_toggle_record(std::shared_ptr<Client> client);
// ToggleStream: whether streaming is now active.
boost::asio::awaitable<ClientResult<bool>> obs_toggle_stream(std::shared_ptr<Client> client);
// ToggleInputMute {inputName}: whether the input is now muted.
boost::asio::awaitable<ClientResult<bool>> obs_toggle_input_mute(std::shared_ptr<Client> client, std::string input);
// SetCurrentProgramScene {sceneName}.
boost::asio::awaitable<ClientResult<void>> obs_set_program_scene(std::shared_ptr<Client> client, std::string scene);
// GetSceneList: the scene names, last listed first.
boost::asio::awaitable<ClientResult<std::vector<std::string>>> obs_scene_names(std::shared_ptr<Client> client);
// GetInputList {}: the names of inputs that keep_audio_inputs keeps, in OBS's order.
boost::asio::awaitable<ClientResult<std::vector<std::string>>> obs_audio_input_names(std::shared_ptr<Client> client);

// What the OBS buttons show: whether recording and streaming run, the program scene, and the mute
// of each named input that OBS knows (inputs it refuses are left out), in the order given.
struct LiveState {
  bool recording = false;
  bool streaming = false;
  std::string scene;
  std::vector<std::pair<std::string, bool>> muted;
};
// GetRecordStatus, GetStreamStatus, GetCurrentProgramScene, then GetInputMute {inputName} per input.
boost::asio::awaitable<ClientResult<LiveState>> obs_live_state(std::shared_ptr<Client> client,
                                                               std::vector<std::string> inputs);

// An input counts as audio when its unversioned kind contains "audio", "capture" or "input"
// (bytes, case-sensitive).
bool keep_audio_inputs(std::string_view unversioned_kind);

}  // namespace obs
