/*
 * Turns the text value of a button press into one OBS request. execute() looks up the shared
 * ObsState, opens a connection if none is up, and passes the value to press(). That splits it into
 * a verb and an argument, checks them against kVerbs, obtains a client and lets run_verb() send
 * the matching request. Failures travel back as plain text, and execute() alone wraps them into an
 * ExecResult, so the inner steps need not know about action errors.
 */
#include "obs/action.hpp"

#include <variant>

#include "base/log.hpp"
#include "obs/requests.hpp"
#include "obs/state.hpp"

namespace obs {

namespace asio = boost::asio;

namespace {

enum class Verb { recording, streaming, scene, mute };

struct VerbRow {
  std::string_view name;
  Verb verb;
  // When set, an empty argument makes the row not match, so the press is rejected before a client
  // is obtained.
  bool needs_argument;
};

constexpr VerbRow kVerbs[] = {
    {"recording", Verb::recording, false},
    {"streaming", Verb::streaming, false},
    {"scene", Verb::scene, true},
    {"mute", Verb::mute, true},
};

actions::ExecResult obs_failure(std::string text) {
  return actions::ExecResult(boost::system::in_place_error,
                             actions::exec_error(actions::ExecErrorKind::Obs, std::move(text)));
}

asio::awaitable<util::Result<void>> run_verb(ObsState& state, ClientPtr client, Verb verb, std::string argument) {
  switch (verb) {
    case Verb::recording: {
      // The toggles answer with the new state as a bool, which is dropped here: a press reports
      // success or failure and nothing else.
      auto op = obs_request_with_timeout<bool>(state, obs_toggle_record(std::move(client)));
      auto r = co_await std::move(op);
      if (!r) co_return util::err<void>(r.error());
      break;
    }
    case Verb::streaming: {
      auto op = obs_request_with_timeout<bool>(state, obs_toggle_stream(std::move(client)));
      auto r = co_await std::move(op);
      if (!r) co_return util::err<void>(r.error());
      break;
    }
    case Verb::scene: {
      auto op = obs_request_with_timeout<void>(state, obs_set_program_scene(std::move(client), std::move(argument)));
      co_return co_await std::move(op);
    }
    case Verb::mute: {
      auto op = obs_request_with_timeout<bool>(state, obs_toggle_input_mute(std::move(client), std::move(argument)));
      auto r = co_await std::move(op);
      if (!r) co_return util::err<void>(r.error());
      break;
    }
  }
  co_return util::Result<void>{};
}

// Everything after the value was read: choose, get the client, send. A failure text, or none.
asio::awaitable<std::optional<std::string>> press(ObsState& state, std::string value) {
  // Only the first colon splits, so names may contain colons: "scene:Act 1: Intro" gives the verb
  // "scene" and the argument "Act 1: Intro".
  const auto colon = value.find(':');
  const std::string verb_text = value.substr(0, colon);
  const std::string argument = colon == std::string::npos ? std::string() : value.substr(colon + 1);
  const VerbRow* row = nullptr;
  // "scene" and "scene:" both leave the argument empty and match no row, while "recording:x"
  // matches and its argument goes unused.
  for (const auto& v : kVerbs)
    if (v.name == verb_text && (!v.needs_argument || !argument.empty())) row = &v;
  if (!row) co_return "invalid obs action: " + verb_text;
  auto ensure = obs_ensure_client(state);
  auto client = co_await std::move(ensure);
  if (!client) co_return client.error();
  auto run = run_verb(state, std::move(*client), row->verb, argument);
  auto r = co_await std::move(run);
  if (!r) co_return r.error();
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<actions::ExecResult> ObsAction::execute(const actions::Executor&, std::string_view value_view) const {
  auto state = states_.get<ObsState>();
  if (!state) co_return obs_failure("obs state not initialized");
  // Copied because the text is needed after the suspensions below, and a view would depend on the
  // caller's buffer staying alive.
  std::string value(value_view);
  auto read = obs_read_status(*state);
  const ObsStatus status = co_await std::move(read);
  if (!status.connected) {
    if (!status.configured) co_return obs_failure("not_connected: obs not configured");
    auto open = connect(*state);
    auto opened = co_await std::move(open);
    if (!opened) co_return obs_failure("not_connected: " + opened.error());
  }
  // press() gets its own copy of the value, since the warning below logs the original.
  auto run = press(*state, value);
  auto failed = co_await std::move(run);
  if (!failed) co_return actions::ExecResult{};
  vlog::warn(vlog::kObsAction, "obs action failed", {vlog::field("error", *failed), vlog::field("value", value)});
  co_return obs_failure(std::move(*failed));
}

}  // namespace obs
