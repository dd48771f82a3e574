// The OBS commands as the web UI and plug-ins invoke them: what they answer, what they store (the
// row without the password, the password in the secret store) and what they do to the connection.
#include "commands/obs_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "obs/state.hpp"
#include "unit/commands/command_fixture.hpp"
#include "unit/commands/fake_obs.hpp"

namespace {

using commands_test::error;
using commands_test::ok;
using obs_test::FakeObs;
using obs_test::FakeObsOptions;

constexpr const char* kNeither = R"({"configured":false,"connected":false})";
constexpr const char* kConfigured = R"({"configured":true,"connected":false})";
constexpr const char* kConnected = R"({"configured":true,"connected":true})";

// Runs the commands against a state object that the tests also hold, so they can shorten its
// timeout or alter its configuration directly.
class ObsCommands : public commands_test::CommandsTest {
 protected:
  ObsCommands() {
    // Starts from an empty catalogue, so only the OBS commands are registered for these tests.
    catalogue_ = commands::Catalogue{};
    commands::register_obs_commands(catalogue_);
    obs_->password_source = obs::stored_password(pool_);
    states_.manage(obs_);
  }

  storage_test::MemorySecretStore& secrets() {
    // A cast to a reference throws if the pool holds another kind of store, so a wrong setup fails
    // at once.
    return dynamic_cast<storage_test::MemorySecretStore&>(*pool_.secrets());
  }
  // Gives nullopt when there is no entry, which keeps a removed password apart from an empty one.
  std::optional<std::string> stored_password() {
    auto it = secrets().items.find(std::string(storage::kObsPasswordSecret));
    if (it == secrets().items.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> row() { return rows("SELECT value FROM settings WHERE key = 'obs_config'"); }
  // The password is inserted as raw JSON, so callers pass either null or a string with its own
  // quotes.
  commands_test::Answer set_config(std::uint16_t port, const std::string& password_json) {
    return call("obs_set_config", R"({"config":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                                      R"(,"password":)" + password_json + "}}");
  }

  std::shared_ptr<obs::ObsState> obs_ = std::make_shared<obs::ObsState>();
};

// One server and one state go through the whole sequence: store, read back, connect, store the
// same again, drop the password, and clear. Each step relies on what the one before it left
// behind.
TEST_F(ObsCommands, ConfigurationIsStoredWithoutItsPasswordAndApplied) {
  FakeObs server(FakeObsOptions{"hunter2"});
  const auto port = std::to_string(server.port());
  EXPECT_EQ(call("obs_status"), ok(kNeither));
  EXPECT_EQ(call("obs_get_config"), ok("null"));

  EXPECT_EQ(set_config(server.port(), R"("hunter2")"), ok(kConfigured));
  // The row keeps a null where the password was, while obs_get_config below joins the secret back
  // in.
  EXPECT_EQ(row(), std::vector<std::string>{R"({"host":"127.0.0.1","port":)" + port + R"(,"password":null})"});
  EXPECT_EQ(stored_password(), "hunter2");
  EXPECT_EQ(call("obs_get_config"), ok(R"({"host":"127.0.0.1","port":)" + port + R"(,"password":"hunter2"})"));

  EXPECT_EQ(call("obs_connect"), ok(kConnected));
  EXPECT_EQ(set_config(server.port(), R"("hunter2")"), ok(kConnected)) << "an equal configuration keeps the client";
  // A null password also removes the stored secret, as the next check shows.
  EXPECT_EQ(set_config(server.port(), "null"), ok(kConfigured)) << "another password drops it";
  EXPECT_EQ(stored_password(), std::nullopt);

  // Without a password in the configuration the stored one is used (as after a restart).
  secrets().items[std::string(storage::kObsPasswordSecret)] = "hunter2";
  // The server refuses a login without the password, so this success shows that the secret store
  // was consulted.
  EXPECT_EQ(call("obs_connect"), ok(kConnected));

  // A null config and an absent one both clear the row, the secret and the held configuration.
  for (const char* cleared : {R"({"config":null})", "{}"}) {
    EXPECT_EQ(call("obs_set_config", cleared), ok(kNeither));
    EXPECT_TRUE(row().empty());
    EXPECT_EQ(stored_password(), std::nullopt);
    EXPECT_EQ(call("obs_get_config"), ok("null"));
  }
}

TEST_F(ObsCommands, RefusedAndFailedStores) {
  // 70000 does not fit a 16-bit port, whose largest value is 65535.
  EXPECT_EQ(call("obs_set_config", R"({"config":{"host":"h","port":70000}})").ok, false);
  EXPECT_EQ(call("obs_set_config", R"({"config":{"port":4455}})"),
            error("invalid args `config` for command `obs_set_config`: missing field `host`"));
  EXPECT_TRUE(row().empty());

  // A locked secret store fails the command before the row is written or the state changes.
  secrets().locked = true;
  auto failed = set_config(4455, R"("pw")");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.text.find("the keyring is locked"), std::string::npos) << failed.text;
  EXPECT_TRUE(row().empty());
  EXPECT_EQ(call("obs_status"), ok(kNeither));
}

TEST_F(ObsCommands, StoredRowsInOtherForms) {
  struct Case {
    std::string stored;
    std::string answer;
  };
  // Trailing spaces are accepted, but other trailing text, a missing port or text that is not JSON
  // reads as no configuration instead of an error.
  const std::vector<Case> cases = {
      {R"({"host":"obs.lan","port":4455,"password":"old"})", R"({"host":"obs.lan","port":4455,"password":"old"})"},
      {R"({"host":"obs.lan","port":4455})", R"({"host":"obs.lan","port":4455,"password":null})"},
      {R"({"host":"obs.lan","port":4455,"password":null}  )", R"({"host":"obs.lan","port":4455,"password":null})"},
      {R"({"host":"obs.lan"})", "null"},
      {R"({"host":"obs.lan","port":4455} x)", "null"},
      {"not json", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The first case moves its password to the secret store. Left there, it would turn up in the
    // next case, which expects null.
    secrets().items.clear();
    set(storage::keys::kObsConfig, c.stored);
    EXPECT_EQ(call("obs_get_config"), ok(c.answer));
  }
  // The older row's password moved to the secret store; the row now holds none.
  set(storage::keys::kObsConfig, R"({"host":"obs.lan","port":4455,"password":"old"})");
  ASSERT_TRUE(call("obs_get_config").ok);
  EXPECT_EQ(row(), std::vector<std::string>{R"({"host":"obs.lan","port":4455,"password":null})"});
  EXPECT_EQ(stored_password(), "old");
}

// Goes from no configuration to an incomplete one, then to a working server, and last to one that
// never says Hello.
TEST_F(ObsCommands, ConnectDisconnectAndLists) {
  EXPECT_EQ(call("obs_connect"), error("[not_configured] obs config missing"));
  EXPECT_EQ(call("obs_list_scenes"), error("[not_configured] obs not configured"));
  EXPECT_EQ(call("obs_list_audio_inputs"), error("[not_configured] obs not configured"));
  EXPECT_EQ(call("obs_disconnect"), ok(kNeither));

  // A host of blanks is accepted but does not count as configured, and connecting then fails with
  // a different code than when nothing was set.
  EXPECT_EQ(call("obs_set_config", R"({"config":{"host":"  ","port":4455}})"), ok(kNeither));
  EXPECT_EQ(call("obs_connect"), error("[incomplete_config] obs config incomplete"));

  FakeObs server;
  server.answer("GetSceneList", {{"scenes", nlohmann::json::array({{{"sceneName", "a"}}, {{"sceneName", "b"}}})}});
  server.answer("GetInputList", {{"inputs", nlohmann::json::array()}});
  EXPECT_EQ(set_config(server.port(), "null"), ok(kConfigured));
  // The server lists a before b and the command answers in the reverse order.
  EXPECT_EQ(call("obs_list_scenes"), ok(R"(["b","a"])"));
  EXPECT_EQ(call("obs_status"), ok(kConnected)) << "a list connects on demand and keeps the client";
  EXPECT_EQ(call("obs_list_audio_inputs"), ok("[]"));
  // Both lists went over a single connection: the second reused the client that the first one
  // opened.
  EXPECT_EQ(server.identified(), 1);

  // Every connect opens a new connection; a failed one keeps the client held before.
  EXPECT_EQ(call("obs_connect"), ok(kConnected));
  EXPECT_EQ(server.identified(), 2);
  // Keeps the wait on the silent server short. That server completes the WebSocket handshake but
  // sends nothing, so only the timeout can end the attempt.
  obs_->connect_timeout = std::chrono::milliseconds(300);
  FakeObs silent(FakeObsOptions{std::nullopt, false});
  // The new port makes this a different configuration, so the connected client is dropped before
  // the failing attempt.
  EXPECT_EQ(set_config(silent.port(), "null"), ok(kConfigured));
  EXPECT_EQ(call("obs_connect"), error("[connect_timeout] obs connection timed out"));
  EXPECT_EQ(call("obs_disconnect"), ok(kConfigured));
}

TEST_F(ObsCommands, AFailedConnectLeavesAHeldClient) {
  FakeObs server(FakeObsOptions{"pw"});
  EXPECT_EQ(set_config(server.port(), R"("pw")"), ok(kConfigured));
  EXPECT_EQ(call("obs_connect"), ok(kConnected));
  // The held password goes wrong without an apply (which would drop the client): the next login
  // is refused and the client held before stays.
  {
    // The change is made under the state's own lock, on the runtime the fixture provides. The
    // coroutine reaches this through the lambda object, so op must stay alive until get() returns,
    // and get() also rethrows anything thrown inside.
    auto op = [this]() -> boost::asio::awaitable<void> {
      auto guard = co_await obs_->lock.lock();
      obs_->config->password = "wrong";
    };
    boost::asio::co_spawn(runtime_.executor(), op(), boost::asio::use_future).get();
  }
  // The server compares the login with "pw", so the altered password makes it close with 4009,
  // which comes back as auth_failed.
  auto refused = call("obs_connect");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text.rfind("[auth_failed] ", 0), 0u) << refused.text;
  EXPECT_EQ(call("obs_status"), ok(kConnected));
}

TEST_F(ObsCommands, LiveStateOfTheButtons) {
  EXPECT_EQ(call("obs_live_state", R"({"inputs":[]})"), error("[not_configured] obs not configured"));
  FakeObs server;
  server.answer("GetRecordStatus", {{"outputActive", true}});
  server.answer("GetStreamStatus", {{"outputActive", false}});
  server.answer("GetCurrentProgramScene", {{"currentProgramSceneName", "Main"}});
  server.answer("GetInputMute", {{"inputMuted", true}});
  EXPECT_EQ(set_config(server.port(), "null"), ok(kConfigured));
  // Replies are scripted by request type, not by input, so both names report muted.
  EXPECT_EQ(call("obs_live_state", R"({"inputs":["Mic","Desk"]})"),
            ok(R"({"recording":true,"streaming":false,"scene":"Main","muted":{"Mic":true,"Desk":true}})"));
  // Checks from the server's side that each input was asked for once, by name and in the order
  // given.
  std::vector<std::string> asked;
  for (const auto& r : server.requests())
    if (r["requestType"] == "GetInputMute") asked.push_back(r["requestData"]["inputName"]);
  EXPECT_EQ(asked, (std::vector<std::string>{"Mic", "Desk"}));

  // An input OBS refuses (gone since the button was made) is left out; the rest still answers.
  server.refuse("GetInputMute", 600, "No source was found");
  EXPECT_EQ(call("obs_live_state", R"({"inputs":["Gone"]})"),
            ok(R"({"recording":true,"streaming":false,"scene":"Main","muted":{}})"));
  // A refused status request fails the whole read.
  server.refuse("GetRecordStatus", 501, "Output not running");
  // The list of inputs is empty here, so the refused record status is the only thing that can fail
  // the call.
  auto refused = call("obs_live_state", R"({"inputs":[]})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text.rfind("[api] ", 0), 0u) << refused.text;
  // An empty list is allowed, but leaving out the key is an argument error.
  EXPECT_EQ(
      call("obs_live_state", "{}"),
      error("invalid args `inputs` for command `obs_live_state`: command obs_live_state missing required key inputs"));
}

}  // namespace
