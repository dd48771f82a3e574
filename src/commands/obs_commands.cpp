/*
 * Lets pages configure, connect to and query OBS. Commands that change the connection or the
 * configuration finish by reading the status, so a successful answer describes the state after the
 * change. Queries first obtain a client through obs_ensure_client and then run their request under
 * a timeout, and a failure at either step is answered with its text. Bodies that use the shared
 * ObsState own it through an ObsPtr across their awaits, while the helpers borrow it by reference.
 */
#include "commands/obs_commands.hpp"

#include "commands/command_support.hpp"
#include "json/decode.hpp"
#include "obs/requests.hpp"
#include "obs/state.hpp"
#include "storage/obs_config.hpp"

namespace json::detail {
template <>
struct Reader<storage::ObsConfig> {
  // Lets a command argument be decoded straight into an ObsConfig. host and port must be present,
  // password may be missing. port has its own lambda so that a read_u16 failure returns before
  // anything is stored in it.
  static Result<storage::ObsConfig> read(Value v, Source src) {
    static constexpr Shape<storage::ObsConfig, 3> kShape{
        "struct ObsConfig",
        {{{"host", Need::required, &member<&storage::ObsConfig::host>},
          {"port", Need::required,
           [](Value value, storage::ObsConfig& out, Source) -> Result<void> {
             auto p = read_u16(value);
             if (!p) return p.error();
             out.port = *p;
             return {};
           }},
          {"password", Need::optional, &member<&storage::ObsConfig::password>}}}};
    return read_record(v, kShape, src);
  }
};
}  // namespace json::detail

namespace commands {

namespace {

namespace asio = boost::asio;
using ObsPtr = std::shared_ptr<obs::ObsState>;
using StatusResult = util::Result<Json>;

Json status_json(const obs::ObsStatus& s) {
  Json j = Json::object();
  j["configured"] = s.configured;
  j["connected"] = s.connected;
  return j;
}

Json config_json(const storage::ObsConfig& c) {
  Json j = Json::object();
  j["host"] = c.host;
  j["port"] = c.port;
  // No password gives null and an empty one gives "", so the member is present in both cases and
  // the two can be told apart.
  j["password"] = c.password ? Json(*c.password) : Json(nullptr);
  return j;
}

// Borrows the state, so the caller must keep it alive until this finishes. The bodies do so by
// awaiting it while their ObsPtr is in scope.
asio::awaitable<Json> read_status(obs::ObsState& state) {
  auto op = obs::obs_read_status(state);
  auto s = co_await std::move(op);
  co_return status_json(s);
}

asio::awaitable<Json> obs_status(ObsPtr obs) {
  auto op = read_status(*obs);
  co_return co_await std::move(op);
}

asio::awaitable<JsonResult> obs_connect(ObsPtr obs) {
  auto open = obs::connect(*obs);
  auto r = co_await std::move(open);
  if (!r) co_return json_err(r.error());
  auto op = read_status(*obs);
  co_return json_ok(co_await std::move(op));
}

asio::awaitable<Json> obs_disconnect(ObsPtr obs) {
  auto reset = obs::obs_reset_client(*obs);
  co_await std::move(reset);
  auto op = read_status(*obs);
  co_return co_await std::move(op);
}

asio::awaitable<JsonResult> obs_set_config(PoolPtr pool, ObsPtr obs, std::optional<storage::ObsConfig> config) {
  // Stored (secret first, then the row) before it is applied: a failed store changes nothing held.
  auto ordered = obs->store_lock.lock();
  // Held until the coroutine ends, so saving and applying stay together. Without it two calls
  // could save A then B but apply B then A, leaving B stored and A in use.
  auto order = co_await std::move(ordered);
  auto save = storage::save_obs_config(*pool, config);
  auto saved = co_await std::move(save);
  if (!saved) co_return json_err(saved.error().text());
  // config is moved from only now, because the save needed it. A null or absent argument arrives
  // as an empty optional and goes through the same two steps.
  auto apply = obs::set_config(*obs, std::move(config));
  co_await std::move(apply);
  auto op = read_status(*obs);
  co_return json_ok(co_await std::move(op));
}

asio::awaitable<JsonResult> obs_get_config(PoolPtr pool) {
  auto load = storage::load_obs_config_with_password(*pool);
  auto r = co_await std::move(load);
  if (!r) co_return json_err(r.error().text());
  // The result holds an optional: empty means no configuration was found, which is answered as
  // null and not as an error.
  if (!*r) co_return json_ok(Json(nullptr));
  co_return json_ok(config_json(**r));
}

template <class Request>
asio::awaitable<util::Result<std::vector<std::string>>> list(obs::ObsState& state, Request request) {
  auto ensure = obs::obs_ensure_client(state);
  auto client = co_await std::move(ensure);
  if (!client) co_return util::err<std::vector<std::string>>(client.error());
  auto op = obs::obs_request_with_timeout<std::vector<std::string>>(state, request(std::move(*client)));
  co_return co_await std::move(op);
}

asio::awaitable<util::Result<std::vector<std::string>>> obs_list_scenes(ObsPtr obs) {
  auto op = list(*obs, &obs::obs_scene_names);
  co_return co_await std::move(op);
}

asio::awaitable<util::Result<std::vector<std::string>>> obs_list_audio_inputs(ObsPtr obs) {
  auto op = list(*obs, &obs::obs_audio_input_names);
  co_return co_await std::move(op);
}

Json live_json(const obs::LiveState& s) {
  // Started as an object so that an empty list gives {}, where a default Json would give null. One
  // muted input named Mic gives {"Mic":true}.
  Json muted = Json::object();
  for (const auto& [name, on] : s.muted) muted[name] = on;
  return Json{{"recording", s.recording}, {"streaming", s.streaming}, {"scene", s.scene}, {"muted", std::move(muted)}};
}

asio::awaitable<JsonResult> obs_live_state(ObsPtr obs, std::vector<std::string> inputs) {
  auto ensure = obs::obs_ensure_client(*obs);
  auto client = co_await std::move(ensure);
  if (!client) co_return json_err(client.error());
  auto op =
      obs::obs_request_with_timeout<obs::LiveState>(*obs, obs::obs_live_state(std::move(*client), std::move(inputs)));
  auto r = co_await std::move(op);
  if (!r) co_return json_err(r.error());
  co_return json_ok(live_json(*r));
}

}  // namespace

void register_obs_commands(Catalogue& cat) {
  using obs::ObsState;
  // The key "obs" is used in the error text for a missing state; the lookup itself goes by the
  // type ObsState.
  cat.add_async("obs_status", obs_status, arg::state<ObsState>("obs"));
  cat.add_async("obs_connect", obs_connect, arg::state<ObsState>("obs"));
  cat.add_async("obs_disconnect", obs_disconnect, arg::state<ObsState>("obs"));
  cat.add_async("obs_get_config", obs_get_config, pool_arg());
  cat.add_async("obs_set_config", obs_set_config, pool_arg(), arg::state<ObsState>("obs"),
                arg::json<std::optional<storage::ObsConfig>>("config"));
  cat.add_async("obs_list_scenes", obs_list_scenes, arg::state<ObsState>("obs"));
  cat.add_async("obs_list_audio_inputs", obs_list_audio_inputs, arg::state<ObsState>("obs"));
  cat.add_async("obs_live_state", obs_live_state, arg::state<ObsState>("obs"),
                arg::json<std::vector<std::string>>("inputs"));
}

}  // namespace commands
