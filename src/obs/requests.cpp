/*
 * Wraps single OBS requests in typed functions. Each one names the request and the response member
 * it needs, and the helpers toggle(), names() and text() send it through the client, check the
 * member's type and extract it. A missing or mistyped member becomes a DeserializeResponse error,
 * while errors from the client pass through unchanged, so callers can still tell a refusal from a
 * lost connection. obs_live_state() combines several requests into one snapshot.
 */
#include "obs/requests.hpp"

#include <algorithm>
#include <array>

namespace obs {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// T is the value type the caller would have returned, so the same error fits each helper's result
// type.
template <class T>
ClientResult<T> missing(std::string_view member) {
  return ClientResult<T>(boost::system::in_place_error, make_error(ClientErrorKind::DeserializeResponse,
                                                                   {"missing field `" + std::string(member) + "`"}));
}

// The boolean `member` of the response.
asio::awaitable<ClientResult<bool>> toggle(std::shared_ptr<Client> client, std::string type, std::optional<Json> data,
                                           std::string_view member) {
  // The `client` parameter lives in this coroutine's frame and so keeps the Client alive until the
  // response is in.
  auto op = client->request(std::move(type), std::move(data));
  auto r = co_await std::move(op);
  if (!r) co_return ClientResult<bool>(boost::system::in_place_error, std::move(r).error());
  // On a value that is not an object find() returns end(), so an unexpected response shape also
  // ends up as a missing member.
  auto it = r->find(member);
  if (it == r->end() || !it->is_boolean()) co_return missing<bool>(member);
  co_return it->get<bool>();
}

// The text `field` of every entry of the array `list` that `keep` accepts.
template <class Keep>
asio::awaitable<ClientResult<std::vector<std::string>>> names(std::shared_ptr<Client> client, std::string type,
                                                              std::optional<Json> data, std::string_view list,
                                                              std::string_view field, Keep keep) {
  using R = ClientResult<std::vector<std::string>>;
  auto op = client->request(std::move(type), std::move(data));
  auto r = co_await std::move(op);
  if (!r) co_return R(boost::system::in_place_error, std::move(r).error());
  auto entries = r->find(list);
  if (entries == r->end() || !entries->is_array()) co_return missing<std::vector<std::string>>(list);
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    // One malformed entry fails the whole list instead of being left out. The name is checked
    // before `keep` is asked, so this holds even for entries that would have been filtered away.
    if (!e.is_object()) co_return missing<std::vector<std::string>>(field);
    auto name = e.find(field);
    if (name == e.end() || !name->is_string()) co_return missing<std::vector<std::string>>(field);
    if (keep(e)) out.push_back(name->template get<std::string>());
  }
  co_return out;
}

// The text `member` of the response.
asio::awaitable<ClientResult<std::string>> text(std::shared_ptr<Client> client, std::string type,
                                                std::string_view member) {
  auto op = client->request(std::move(type), std::nullopt);
  auto r = co_await std::move(op);
  if (!r) co_return ClientResult<std::string>(boost::system::in_place_error, std::move(r).error());
  auto it = r->find(member);
  if (it == r->end() || !it->is_string()) co_return missing<std::string>(member);
  co_return it->get<std::string>();
}

}  // namespace

// A case-sensitive substring test where one mark is enough: "wasapi_input_capture" passes,
// "image_source" does not.
bool keep_audio_inputs(std::string_view kind) {
  static constexpr std::array<std::string_view, 3> kMarks{"audio", "capture", "input"};
  return std::any_of(kMarks.begin(), kMarks.end(), [kind](std::string_view m) { return kind.find(m) != kind.npos; });
}

asio::awaitable<ClientResult<bool>> obs_toggle_record(std::shared_ptr<Client> client) {
  // Returns the helper's awaitable directly. The member name is kept as a view while the request
  // runs, which works because a string literal lives for the whole program.
  return toggle(std::move(client), "ToggleRecord", std::nullopt, "outputActive");
}

asio::awaitable<ClientResult<bool>> obs_toggle_stream(std::shared_ptr<Client> client) {
  return toggle(std::move(client), "ToggleStream", std::nullopt, "outputActive");
}

asio::awaitable<ClientResult<bool>> obs_toggle_input_mute(std::shared_ptr<Client> client, std::string input) {
  // The double braces build an object with one member, {"inputName": <input>}.
  return toggle(std::move(client), "ToggleInputMute", Json{{"inputName", std::move(input)}}, "inputMuted");
}

// Success carries no value, so the response data is ignored and only the error is passed on.
asio::awaitable<ClientResult<void>> obs_set_program_scene(std::shared_ptr<Client> client, std::string scene) {
  auto op = client->request("SetCurrentProgramScene", Json{{"sceneName", std::move(scene)}});
  auto r = co_await std::move(op);
  if (!r) co_return ClientResult<void>(boost::system::in_place_error, std::move(r).error());
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<std::vector<std::string>>> obs_scene_names(std::shared_ptr<Client> client) {
  auto op =
      names(std::move(client), "GetSceneList", std::nullopt, "scenes", "sceneName", [](const Json&) { return true; });
  auto r = co_await std::move(op);
  // Turns the received order round: A, B, C is returned as C, B, A. On an error there is no list
  // to touch.
  if (r) std::reverse(r->begin(), r->end());
  co_return r;
}

asio::awaitable<ClientResult<std::vector<std::string>>> obs_audio_input_names(std::shared_ptr<Client> client) {
  // An entry without a kind is silently left out, whereas one without an inputName fails the whole
  // list in names(). The filter captures nothing and is copied into the coroutine, so it may
  // outlive this function.
  auto keep = [](const Json& entry) {
    auto kind = entry.find("unversionedInputKind");
    return kind != entry.end() && kind->is_string() && keep_audio_inputs(kind->get_ref<const std::string&>());
  };
  return names(std::move(client), "GetInputList", Json::object(), "inputs", "inputName", keep);
}

// Sends the requests one after another, so the parts are read at slightly different moments. Apart
// from a refused mute query, the first failure discards what was read so far.
asio::awaitable<ClientResult<LiveState>> obs_live_state(std::shared_ptr<Client> client,
                                                        std::vector<std::string> inputs) {
  using R = ClientResult<LiveState>;
  LiveState out;
  // toggle() changes nothing by itself; it returns a boolean member, so with a Get request it is a
  // plain read.
  auto rec = toggle(client, "GetRecordStatus", std::nullopt, "outputActive");
  auto recording = co_await std::move(rec);
  if (!recording) co_return R(boost::system::in_place_error, std::move(recording).error());
  out.recording = *recording;
  auto str = toggle(client, "GetStreamStatus", std::nullopt, "outputActive");
  auto streaming = co_await std::move(str);
  if (!streaming) co_return R(boost::system::in_place_error, std::move(streaming).error());
  out.streaming = *streaming;
  auto sc = text(client, "GetCurrentProgramScene", "currentProgramSceneName");
  auto scene = co_await std::move(sc);
  if (!scene) co_return R(boost::system::in_place_error, std::move(scene).error());
  out.scene = std::move(*scene);
  for (auto& input : inputs) {
    // The name is copied into the request because it is still needed for the result below.
    auto op = toggle(client, "GetInputMute", Json{{"inputName", input}}, "inputMuted");
    auto muted = co_await std::move(op);
    // A button may name an input that is gone: OBS refuses it, the others are still read.
    if (!muted && muted.error().kind == ClientErrorKind::Api) continue;
    if (!muted) co_return R(boost::system::in_place_error, std::move(muted).error());
    // Refused inputs leave no entry, so this list can be shorter than `inputs`. Match by name, not
    // by position: for Mic, Gone, Desk it holds Mic and Desk.
    out.muted.emplace_back(std::move(input), *muted);
  }
  co_return out;
}

}  // namespace obs
