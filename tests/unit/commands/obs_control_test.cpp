// OBS control against the in-process fake OBS: the handshake and its failures, request errors,
// time-outs, dropped connections, the configuration rules of the shared state and the `obs` action.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/log.hpp"
#include "obs/action.hpp"
#include "obs/requests.hpp"
#include "obs/state.hpp"
#include "support/fake_app.hpp"
#include "support/inert_desktop.hpp"
#include "support/log_capture.hpp"
#include "unit/commands/fake_obs.hpp"
#include "util/runtime.hpp"

namespace {

using obs_test::FakeObs;
using obs_test::FakeObsOptions;
using Json = nlohmann::json;

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  // Declared outside the inner block so the number outlives the fake server. The port is read
  // while the fake still holds it, and the fake is destroyed before the return.
  std::uint16_t port;
  {
    FakeObs gone;
    port = gone.port();
  }
  return port;
}

// Each test gets its own runtime and OBS state. The helpers run one coroutine at a time to its end
// from the test thread, so a test reads as plain sequential code although the work happens on the
// runtime.
class ObsControl : public ::testing::Test {
 protected:
  // Spawns the coroutine on the runtime and blocks the calling thread until it finishes. Call it
  // from the test thread only: inside a coroutine of this runtime it would block a thread the
  // awaited work may need.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // A hang is left to ctest's time-out.
    auto f = boost::asio::co_spawn(runtime_.executor(), std::move(op), boost::asio::use_future);
    // An exception that escapes the coroutine is rethrown here and fails the test.
    return f.get();
  }

  // Leaving out the password means none is configured, which is not the same value as an empty
  // string.
  void configure(std::uint16_t port, std::optional<std::string> password = std::nullopt,
                 std::string host = "127.0.0.1") {
    run(obs::set_config(state_, storage::ObsConfig{std::move(host), port, std::move(password)}));
  }
  obs::ObsStatus status() { return run(obs::obs_read_status(state_)); }
  util::Result<obs::ClientPtr> ensure() { return run(obs::obs_ensure_client(state_)); }
  // Connects if needed, then asks for the scene names under the state's request time-out. Both
  // steps report through the same result, so a test tells a failed connection from a failed
  // request by the error text.
  util::Result<std::vector<std::string>> scenes() {
    auto client = ensure();
    // The two results hold different value types, so the error has to be carried over by hand.
    if (!client) return {boost::system::in_place_error, client.error()};
    return run(obs::obs_request_with_timeout<std::vector<std::string>>(state_, obs::obs_scene_names(*client)));
  }

  // Declared before state_, so it is destroyed after it: a client that the state still holds is
  // released while the runtime exists.
  util::Runtime runtime_{2, 1};
  obs::ObsState state_;
};

// Runs each combination of server, configured and stored password against a new server and a new
// state, so no client or password carries over from one case to the next.
TEST_F(ObsControl, HandshakeOutcomes) {
  struct Case {
    std::optional<std::string> server_password;
    std::optional<std::string> configured;
    std::optional<std::string> stored;  // in the secret store
    std::string expected;               // "" = connects
  };
  const std::string auth_failed =
      "[auth_failed] failed to execute the handshake with obs-websocket: connection to obs-websocket was closed: "
      "Authentication failed.";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"s3cret", "s3cret", std::nullopt, ""},
      {"s3cret", "wrong", std::nullopt, auth_failed},
      {"s3cret", std::nullopt, std::nullopt, auth_failed},
      {"s3cret", std::nullopt, "s3cret", ""},  // the stored password completes the configuration
      {"s3cret", "", "s3cret", ""},            // an empty password counts as none
      {"s3cret", "s3cret", "stale", ""},       // a configured password wins
      {"pässwörd ✓", "pässwörd ✓", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("<none>") + " / stored " + c.stored.value_or("<none>"));
    // Built before the state, so the state and the client it holds are destroyed first.
    FakeObs server(FakeObsOptions{c.server_password});
    obs::ObsState state;
    // The lambda below captures this copy. Its coroutine reads the capture through the closure
    // object, so the closure has to live until the coroutine has finished.
    auto stored = c.stored;
    state.password_source = [stored]() -> boost::asio::awaitable<util::Result<std::optional<std::string>>> {
      co_return stored;
    };
    // Only the configured password goes in here. The stored one can reach the handshake through
    // password_source alone.
    run(obs::set_config(state, storage::ObsConfig{"127.0.0.1", server.port(), c.configured}));
    auto r = run(obs::obs_ensure_client(state));
    if (c.expected.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run.
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(run(obs::obs_read_status(state)).connected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
      // A refused handshake must not leave a client behind in the state.
      EXPECT_FALSE(run(obs::obs_read_status(state)).connected);
    }
  }
}

// Compares with a fixed value computed outside the program, because a handshake between two sides
// that share one mistake would still succeed. Salt and challenge go into different hashes, so
// mixing them up changes the result.
TEST_F(ObsControl, AuthResponseMatchesTheProtocolsRecipe) {
  // base64(sha256(base64(sha256("supersecretpassword" + salt)) + challenge)), computed with Python's
  // hashlib and base64.
  EXPECT_EQ(obs::auth_response("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                               "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

// Goes through the ways an attempt can fail on one shared state. Each configure call replaces the
// previous target, while the time-out and the password source stay set once assigned.
TEST_F(ObsControl, ConnectFailures) {
  configure(closed_port());
  auto refused = ensure();
  ASSERT_FALSE(refused);
  // rfind with start 0 tests for a prefix. The rest of the message is the reason for the refusal,
  // which is left open here and printed on failure.
  EXPECT_EQ(refused.error().rfind("[connect_failed] failed to connect to the obs-websocket plugin: ", 0), 0u)
      << refused.error();

  FakeObs silent(FakeObsOptions{std::nullopt, false});
  // Has to be set before the attempt it limits. It keeps the wait for a server that never
  // completes the handshake short.
  state_.connect_timeout = std::chrono::milliseconds(300);
  configure(silent.port());
  auto timed_out = ensure();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "[connect_timeout] obs connection timed out");
  EXPECT_FALSE(status().connected);

  // Port 1 is there because port 0 would make the configuration incomplete, and the attempt would
  // end before the host is turned into a URI.
  configure(1, std::nullopt, "bad host/name");
  auto bad = ensure();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "[unknown] failed constructing a valid URI");

  // The stored password cannot be read: the attempt fails rather than going on without it.
  state_.password_source = []() -> boost::asio::awaitable<util::Result<std::optional<std::string>>> {
    co_return util::err<std::optional<std::string>>("the keyring is locked");
  };
  // Without a configured password the attempt has to consult the source. The server is the silent
  // one again, so an attempt that went on regardless would end in the time-out text instead.
  configure(silent.port());
  auto locked = ensure();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "[unknown] the stored OBS password could not be read: the keyring is locked");
}

// Walks through the states in order: no configuration, an incomplete one, then a complete one
// whose host cannot be used. The bracketed code tells them apart.
TEST_F(ObsControl, ConfigurationChecksComeBeforeConnecting) {
  EXPECT_EQ(status(), (obs::ObsStatus{false, false}));
  EXPECT_EQ(ensure().error(), "[not_configured] obs not configured");
  // connect makes the same check for itself, with its own wording, so calling it directly is
  // covered too.
  EXPECT_EQ(run(obs::connect(state_)).error(), "[not_configured] obs config missing");
  for (auto [host, port] :
       std::vector<std::pair<std::string, std::uint16_t>>{{" \t ", 4455}, {"\u3000", 4455}, {"127.0.0.1", 0}}) {
    // An incomplete configuration is accepted without an error and only reported when it is used.
    // A host of blanks counts as empty, including the ideographic space U+3000, and so does port
    // 0.
    configure(port, std::nullopt, host);
    EXPECT_FALSE(status().configured) << host;
    EXPECT_EQ(ensure().error(), "[incomplete_config] obs config incomplete");
    EXPECT_EQ(run(obs::connect(state_)).error(), "[incomplete_config] obs config incomplete");
  }
  // Blanks around a host count as configured and reach the client as they are.
  configure(4455, std::nullopt, " 127.0.0.1 ");
  // The check for blanks looks at the whole host but does not trim it, so this one passes as
  // configured and fails later, when the URI is built.
  EXPECT_TRUE(status().configured);
  EXPECT_EQ(ensure().error(), "[unknown] failed constructing a valid URI");
}

// Each case connects with a baseline, applies the next configuration and looks whether the client
// survived. Only the case that equals its baseline in host, port and password keeps it.
TEST_F(ObsControl, ApplyingAConfigurationKeepsTheClientOnlyWhenEqual) {
  FakeObs server(FakeObsOptions{"pw"});
  struct Case {
    storage::ObsConfig next;
    bool kept;
  };
  const auto port = server.port();
  // port + 1 is an int, and brace initialisation does not allow narrowing it back, hence the cast.
  const std::vector<Case> cases = {
      {{"127.0.0.1", port, "pw"}, true},
      {{"127.0.0.1", port, "pw2"}, false},
      {{"127.0.0.1", static_cast<std::uint16_t>(port + 1), "pw"}, false},
      {{"LOCALHOST", port, "pw"}, false},
  };
  for (const auto& c : cases) {
    configure(port, "pw", "127.0.0.1");
    // Starts this case from the lower-case name, so that old and new host differ in letter case
    // alone. The comparison is exact, and the client is dropped although both names mean the same
    // machine.
    if (c.next.host == "LOCALHOST") configure(port, "pw", "localhost");
    // There must be a live client first, otherwise the cases that expect a drop would pass without
    // one.
    ASSERT_TRUE(ensure());
    run(obs::set_config(state_, c.next));
    EXPECT_EQ(status().connected, c.kept) << c.next.host << ":" << c.next.port << " " << *c.next.password;
  }
  // Absent and empty passwords differ; no configuration drops the client too.
  run(obs::set_config(state_, storage::ObsConfig{"127.0.0.1", port, std::nullopt}));
  run(obs::set_config(state_, storage::ObsConfig{"127.0.0.1", port, "pw"}));
  // Connects again before each change, so the false that follows comes from the change and not
  // from an earlier drop.
  ASSERT_TRUE(ensure());
  run(obs::set_config(state_, storage::ObsConfig{"127.0.0.1", port, std::string()}));
  EXPECT_FALSE(status().connected);
  run(obs::set_config(state_, storage::ObsConfig{"127.0.0.1", port, "pw"}));
  ASSERT_TRUE(ensure());
  run(obs::set_config(state_, std::nullopt));
  EXPECT_EQ(status(), (obs::ObsStatus{false, false}));
}

// Checks what the two list requests make of OBS's answers: the order of the scenes, the choice of
// inputs, and the request data that goes out.
TEST_F(ObsControl, ListsAndTheirFilters) {
  FakeObs server;
  server.answer("GetSceneList", {{"currentProgramSceneName", "first"},
                                 {"scenes", Json::array({{{"sceneName", "first"}, {"sceneIndex", 0}},
                                                         {{"sceneName", "second"}, {"sceneIndex", 1}},
                                                         {{"sceneName", "third"}, {"sceneIndex", 2}}})}});
  server.answer("GetInputList",
                {{"inputs", Json::array({
                                {{"inputName", "Mic/Aux"}, {"unversionedInputKind", "pulse_input_capture"}},
                                {{"inputName", "Logo"}, {"unversionedInputKind", "image_source"}},
                                {{"inputName", "Desktop"}, {"unversionedInputKind", "wasapi_output_audio"}},
                                {{"inputName", "Screen"}, {"unversionedInputKind", "xshm_capture"}},
                                {{"inputName", "Loud"}, {"inputKind", "audio_v2"}, {"unversionedInputKind", "AUDIO"}},
                                {{"inputName", "Cam"}, {"unversionedInputKind", "v4l2_input"}},
                            })}});
  configure(server.port());
  auto listed = scenes();
  ASSERT_TRUE(listed) << listed.error();
  // The scenes come back in reverse: the answer has sceneIndex 0, 1, 2 and the result starts with
  // the scene at 2.
  EXPECT_EQ(*listed, (std::vector<std::string>{"third", "second", "first"}));
  auto client = ensure();
  ASSERT_TRUE(client);
  auto inputs =
      run(obs::obs_request_with_timeout<std::vector<std::string>>(state_, obs::obs_audio_input_names(*client)));
  ASSERT_TRUE(inputs) << inputs.error();
  // The choice goes by the kind's text: Screen (xshm_capture) and Cam (v4l2_input) stay, Logo
  // (image_source) goes. Loud goes as well, since its inputKind audio_v2 is not considered and the
  // upper-case AUDIO in unversionedInputKind does not match.
  EXPECT_EQ(*inputs, (std::vector<std::string>{"Mic/Aux", "Desktop", "Screen", "Cam"}));
  // GetInputList goes with empty request data (every kind); GetSceneList with none.
  auto seen = server.requests();
  // The handshake is not among the recorded requests, so entry 0 is the scene list and entry 1 the
  // input list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].contains("requestData"));
  EXPECT_EQ(seen[1]["requestData"], Json::object());

  // A later answer for the same request type replaces the earlier one. An empty scene list is a
  // success, not an error.
  server.answer("GetSceneList", {{"scenes", Json::array()}});
  EXPECT_EQ(*scenes(), std::vector<std::string>{});
  EXPECT_EQ(server.identified(), 1) << "one connection serves every request";
}

// Any failed request makes the state let go of its client, even when the connection itself still
// works, as after a refusal or an answer that cannot be decoded.
TEST_F(ObsControl, FailedRequestsDropTheClient) {
  FakeObs server;
  server.refuse("SetCurrentProgramScene", 600, "No source was found by the name of `Nope`.");
  configure(server.port());
  auto client = ensure();
  ASSERT_TRUE(client);
  auto refused = run(obs::obs_request_with_timeout<void>(state_, obs::obs_set_program_scene(*client, "Nope")));
  ASSERT_FALSE(refused);
  // The status code 600 appears by name, and the comment OBS sent with it is left out.
  EXPECT_EQ(refused.error(), "[api] API error: ResourceNotFound");
  EXPECT_FALSE(status().connected);

  // A response without the member the request reads is a decoding failure.
  server.answer("ToggleRecord", Json::object());
  // The state dropped its client above, so this call connects anew. The assignment also releases
  // the test's reference to the old client.
  client = ensure();
  ASSERT_TRUE(client);
  auto undecodable = run(obs::obs_request_with_timeout<bool>(state_, obs::obs_toggle_record(*client)));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error(),
            "[unknown] the response message could not be deserialized: missing field `outputActive`");
  EXPECT_FALSE(status().connected);
  // One handshake at the start and one after the refusal. The second failure is not followed by
  // another connection.
  EXPECT_EQ(server.identified(), 2);
}

TEST_F(ObsControl, RequestTimeOutDropsTheClientAndTheNextCallReconnects) {
  FakeObs server;
  server.hang("GetSceneList");
  // Set before the request, so the hanging answer costs the test 300 ms.
  state_.request_timeout = std::chrono::milliseconds(300);
  configure(server.port());
  auto timed_out = scenes();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "[request_timeout] obs request timed out");
  EXPECT_FALSE(status().connected);
  // Replaces the hang, so the same request succeeds on the new connection.
  server.answer("GetSceneList", {{"scenes", Json::array({{{"sceneName", "only"}}})}});
  EXPECT_EQ(*scenes(), std::vector<std::string>{"only"});
  EXPECT_EQ(server.identified(), 2);
}

TEST_F(ObsControl, ADroppedConnectionIsNoticedByTheNextRequest) {
  FakeObs server;
  server.answer("GetSceneList", {{"scenes", Json::array()}});
  configure(server.port());
  ASSERT_TRUE(scenes());
  // The same client the state holds, kept here so that the loop below can watch its own view of
  // the connection.
  auto held = ensure();
  ASSERT_TRUE(held);
  server.drop_connections();
  // Nothing watches the connection: once the client has read its end the state still reads as
  // connected. (A request sent before the client read it would fail as cut, below.)
  while (server.open_connections() != 0 || (*held)->is_connected())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The status tells whether the state holds a client, not whether that client's connection is
  // alive. A maintainer must not take it for a liveness check.
  EXPECT_TRUE(status().connected);
  auto failed = scenes();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "[disconnected] currently not connected to obs-websocket");
  // The failed request is what clears the stale client. The caller gets the error, and no retry is
  // made on its behalf.
  EXPECT_FALSE(status().connected);
  EXPECT_TRUE(scenes()) << "the next call connects again";

  // OBS goes away while a request waits for its answer.
  server.close_on("ToggleStream");
  auto client = ensure();
  ASSERT_TRUE(client);
  auto cut = run(obs::obs_request_with_timeout<bool>(state_, obs::obs_toggle_stream(*client)));
  ASSERT_FALSE(cut);
  // Only the start of the text is fixed here. This case differs from the one above: the request
  // had already gone out when the connection ended.
  EXPECT_EQ(cut.error().rfind("[unknown] send side is closed", 0), 0u) << cut.error();
  EXPECT_FALSE(status().connected);
}

TEST_F(ObsControl, CallersThatStartTogetherShareOneConnection) {
  FakeObs server;
  configure(server.port());
  // All four calls are started before the first result is awaited, so they can overlap while no
  // client exists yet.
  std::vector<std::future<util::Result<obs::ClientPtr>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(
        boost::asio::co_spawn(runtime_.executor(), obs::obs_ensure_client(state_), boost::asio::use_future));
  // Holds raw pointers only to count distinct clients, and never dereferences them.
  std::set<obs::Client*> clients;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    clients.insert(r->get());
  }
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(server.identified(), 1);
  // Requests from several tasks in flight on one client at once.
  server.answer("ToggleInputMute", {{"inputMuted", true}});
  auto client = *ensure();
  // These requests go straight to the client, without the time-out wrapper, so their results have
  // the client's own type and the state takes no part.
  std::vector<std::future<obs::ClientResult<bool>>> toggles;
  for (int i = 0; i < 8; ++i)
    toggles.push_back(boost::asio::co_spawn(
        runtime_.executor(), obs::obs_toggle_input_mute(client, "Mic " + std::to_string(i)), boost::asio::use_future));
  // Every caller must get an answer, even though the eight requests share one connection.
  for (auto& t : toggles) EXPECT_TRUE(t.get().value());
  EXPECT_EQ(server.requests().size(), 8u);
}

// Ownership is shared: resetting the state removes only its own reference, and the connection
// stays open until the last holder releases the client.
TEST_F(ObsControl, ADroppedClientLivesUntilItsLastUserLetsGo) {
  FakeObs server;
  server.answer("GetSceneList", {{"scenes", Json::array({{{"sceneName", "kept"}}})}});
  configure(server.port());
  auto client = *ensure();
  run(obs::obs_reset_client(state_));
  EXPECT_FALSE(status().connected);
  // The reference a running request holds still works after the state let go of it.
  auto listed = run(obs::obs_scene_names(client));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"kept"});
  // The status already says not connected while the server still sees the connection, because this
  // test holds the remaining reference.
  EXPECT_EQ(server.open_connections(), 1);
  client.reset();
  // The last release closes the connection: one left open is a hang for ctest's time-out.
  while (server.open_connections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- the obs action ----

class ObsActionTest : public ObsControl {
 protected:
  ObsActionTest() {
    // The registry wants a shared pointer, but the base fixture owns state_ as a plain member. The
    // empty deleter prevents a second destruction, and the registry, a member of the derived
    // class, is destroyed before state_.
    states_.manage(std::shared_ptr<obs::ObsState>(&state_, [](obs::ObsState*) {}));
  }

  // Runs one press with a new action object and returns the error text, or an empty string on
  // success. Whatever lasts between presses, such as the client, lives in the state.
  std::string press(std::string value) {
    obs::ObsAction action(states_);
    auto r = run(action.execute(executor_, value));
    return r ? std::string() : r.error().text();
  }

  platform::StateRegistry states_;
  testing_support::FakeApp app_;
  testing_support::NoKeyboard keyboard_;
  testing_support::NoLauncher launcher_;
  // Declared last because it is built from the three fakes above, and members are initialised in
  // declaration order.
  actions::Executor executor_{actions::Desktop{app_, keyboard_, launcher_}};
};

TEST_F(ObsActionTest, VerbsAndTheRequestsTheySend) {
  FakeObs server;
  server.answer("ToggleRecord", {{"outputActive", true}});
  server.answer("ToggleStream", {{"outputActive", false}});
  server.answer("SetCurrentProgramScene", Json::object());
  server.answer("ToggleInputMute", {{"inputMuted", true}});
  configure(server.port());
  struct Case {
    std::string value;
    std::string error;  // "" = success
    Json request;       // what OBS receives, null = nothing
  };
  // The value is split at the first colon, so "scene:Act 1: Intro" asks for "Act 1: Intro".
  // Neither part is trimmed, and the verb is case-sensitive. Recording ignores what follows the
  // colon, scene and mute need it, and an error names the verb alone: "record:x" gives "record".
  const std::vector<Case> cases = {
      {"recording", "", {{"requestType", "ToggleRecord"}}},
      {"recording:whatever", "", {{"requestType", "ToggleRecord"}}},
      {"streaming", "", {{"requestType", "ToggleStream"}}},
      {"scene:Main", "", {{"requestType", "SetCurrentProgramScene"}, {"requestData", {{"sceneName", "Main"}}}}},
      {"scene:Act 1: Intro",
       "",
       {{"requestType", "SetCurrentProgramScene"}, {"requestData", {{"sceneName", "Act 1: Intro"}}}}},
      {"mute: Mic ", "", {{"requestType", "ToggleInputMute"}, {"requestData", {{"inputName", " Mic "}}}}},
      {"scene:", "obs: invalid obs action: scene", nullptr},
      {"scene", "obs: invalid obs action: scene", nullptr},
      {"mute:", "obs: invalid obs action: mute", nullptr},
      {"Recording", "obs: invalid obs action: Recording", nullptr},
      {" recording", "obs: invalid obs action:  recording", nullptr},
      {"", "obs: invalid obs action: ", nullptr},
      {"record:x", "obs: invalid obs action: record", nullptr},
  };
  // The server's list of requests grows over the whole loop, so this counts how many entries to
  // expect so far.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(press(c.value), c.error);
    auto seen = server.requests();
    if (c.request.is_null()) {
      EXPECT_EQ(seen.size(), sent);
    } else {
      // Has to be an ASSERT, because back() on an empty list is undefined.
      ASSERT_EQ(seen.size(), sent + 1);
      // Compares the whole object, so request data sent with a toggle that takes none would fail
      // as well.
      EXPECT_EQ(seen.back(), c.request);
      ++sent;
    }
  }
  // An invalid value is rejected without dropping the client, so one connection serves the whole
  // table.
  EXPECT_EQ(server.identified(), 1);
}

TEST_F(ObsActionTest, FailuresBeforeAndAfterTheValueIsRead) {
  {
    platform::StateRegistry empty;
    obs::ObsAction action(empty);
    auto r = run(action.execute(executor_, "recording"));
    EXPECT_EQ(r.error().text(), "obs: obs state not initialized");
  }
  // No configuration: every value, valid or not, fails the same way.
  for (const char* v : {"recording", "bogus", ""}) EXPECT_EQ(press(v), "obs: not_connected: obs not configured");
  // Port 0 makes the configuration incomplete. The action reports this as not configured, where
  // obs_ensure_client says incomplete.
  configure(0);
  EXPECT_EQ(press("bogus"), "obs: not_connected: obs not configured");
  // The value is invalid too, but the action connects before it parses, so the connection error is
  // the one reported.
  configure(closed_port());
  EXPECT_EQ(
      press("bogus").rfind("obs: not_connected: [connect_failed] failed to connect to the obs-websocket plugin", 0),
      0u);

  FakeObs server;
  server.refuse("ToggleInputMute", 600, "No source was found by the name of `Nope`.");
  server.hang("ToggleRecord");
  state_.request_timeout = std::chrono::milliseconds(300);
  configure(server.port());
  {
    // OBS's comment stays out of the error and its warning; only the debug line carries it.
    testing_support::LogCapture log;
    EXPECT_EQ(press("mute:Nope"), "obs: [api] API error: ResourceNotFound");
    const std::string lines = log.text();
    EXPECT_NE(lines.find(" WARN vorpane_desktop_lib::actions::obs: obs action failed error=[api] API error: "
                         "ResourceNotFound value=mute:Nope\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("DEBUG vorpane_desktop_lib::actions::obs: obs request refused status=ResourceNotFound "
                         "comment=\"No source was found by the name of `Nope`.\"\n"),
              std::string::npos)
        << lines;
    // First and last occurrence are the same only if there is just one. The check above has
    // already shown that there is one at all.
    EXPECT_EQ(lines.find("No source"), lines.rfind("No source")) << "the comment appears once";
  }
  EXPECT_FALSE(status().connected);
  EXPECT_EQ(press("recording"), "obs: [request_timeout] obs request timed out");
  EXPECT_FALSE(status().connected);
  server.answer("ToggleRecord", {{"outputActive", false}});
  EXPECT_EQ(press("recording"), "");
  // One connection for the refused mute, one for the recording request that timed out, and one for
  // the press that succeeded.
  EXPECT_EQ(server.identified(), 3) << "each failed request made the next press connect again";
}

}  // namespace
