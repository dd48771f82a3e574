// OBS control against a real OBS Studio (started by run_obs_test.sh in a network namespace of its
// own): the commands as the UI invokes them, the `obs` action as a phone press runs it, and what
// the state reads after OBS is killed. The tests run in order and share one OBS.
//
// Environment: OBS_PORT, OBS_PASSWORD, OBS_PID.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/obs_commands.hpp"
#include "link/state.hpp"
#include "obs/action.hpp"
#include "obs/state.hpp"
#include "platform/secret_store.hpp"
#include "storage/storage.hpp"
#include "support/fake_app.hpp"
#include "support/inert_desktop.hpp"
#include "support/invoke.hpp"
#include "util/runtime.hpp"

namespace {

using Json = nlohmann::json;

// An unset variable reads as "", so main's check treats unset and empty alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Keeps secrets in a map for the life of the process, so the OBS password given to the tests does
// not end up in the user's own key store. The mutex is there because commands may run on the
// runtime's threads while the test thread waits.
class MemorySecrets : public platform::SecretStore {
 public:
  platform::SecretBackend backend() const override { return platform::SecretBackend::KeyFile; }
  // An unknown name is a success holding an empty optional, not an error, so a caller can tell
  // "nothing stored" from a failed store.
  util::Result<std::optional<std::string>> lookup(std::string_view name) override {
    std::lock_guard l(m_);
    auto it = items_.find(std::string(name));
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  // Replaces an earlier secret of the same name; the unnamed middle argument is dropped.
  util::Result<void> store(std::string_view name, std::string_view, std::string_view secret) override {
    std::lock_guard l(m_);
    items_[std::string(name)] = std::string(secret);
    return {};
  }
  util::Result<void> remove(std::string_view name) override {
    std::lock_guard l(m_);
    items_.erase(std::string(name));
    return {};
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> items_;
};

struct Answer {
  bool ok;
  std::string text;  // the JSON value, or the error text
};

// The program's pieces as set-up wires them, on a temporary database.
struct Desktop {
  // Order matters: the secret store must be in the options before the database opens, and the pool
  // must exist before the link state, the password source and the registry that use it.
  Desktop() {
    char tmpl[] = "/tmp/vorpane-obs-live-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not a
    // pointer to a literal.
    dir = ::mkdtemp(tmpl);
    storage::DatabaseOptions options;
    options.secrets = std::make_shared<MemorySecrets>();
    auto opened = storage::sync::open_database(dir / "vorpane.db", options);
    // main builds this object outside any test, where a gtest assertion could not stop the run.
    if (!opened) std::abort();
    pool.emplace(*opened);
    ws = std::make_shared<phone_link::WsServerState>(*pool, executor, app, std::vector<std::uint8_t>(32, 7),
                                                     std::string(64, '0'));
    obs_state->password_source = obs::stored_password(*pool);
    states.manage(ws);
    states.manage(std::make_shared<storage::Pool>(*pool));
    states.manage(obs_state);
    commands::register_obs_commands(catalogue);
    ctx.app = app;
    ctx.states = &states;
    ctx.executor = runtime.executor();
  }
  // The runtime is stopped by hand because members are destroyed in reverse order: the registry
  // and states, declared later, would otherwise go first while work could still use them. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~Desktop() {
    runtime.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Success text stays raw JSON, to be compared with literals such as kConnected. An error arrives
  // as a JSON string and is parsed, so tests compare it without quotes and escapes.
  Answer call(const std::string& name, std::string payload = "{}") {
    auto r = testing_support::invoke(catalogue, ctx, name, std::move(payload));
    if (r.ok) return {true, r.json};
    return {false, Json::parse(r.json).get<std::string>()};
  }

  // A phone press of an `obs` button: the error text, or "" on success.
  std::string press(const std::string& value) {
    obs::ObsAction action(states);
    // get() blocks until the coroutine ends, which keeps the local action and value alive for it.
    // Call this from the test thread, not from a runtime thread it would then be blocking.
    auto f = boost::asio::co_spawn(runtime.executor(), action.execute(executor, value), boost::asio::use_future);
    auto r = f.get();
    return r ? std::string() : r.error().text();
  }

  // A request of the test's own, on the connection the program holds.
  Json request(const std::string& type, std::optional<Json> data = std::nullopt) {
    // The captures live in the lambda object, not in the coroutine's frame, so run must outlive
    // the coroutine; the get() below sees to that. Failures come back as an object with an "error"
    // key, so a caller reading a field with value() gets its default instead.
    auto run = [this, type, data]() -> boost::asio::awaitable<Json> {
      auto ensure = obs::obs_ensure_client(*obs_state);
      auto client = co_await std::move(ensure);
      if (!client) co_return Json{{"error", client.error()}};
      auto op = (*client)->request(type, data);
      auto r = co_await std::move(op);
      if (!r) co_return Json{{"error", obs::obs_error_code(r.error())}};
      co_return *r;
    };
    return boost::asio::co_spawn(runtime.executor(), run(), boost::asio::use_future).get();
  }

  std::filesystem::path dir;
  util::Runtime runtime{2, 1};
  std::optional<storage::Pool> pool;
  std::shared_ptr<testing_support::FakeApp> app = std::make_shared<testing_support::FakeApp>();
  testing_support::NoKeyboard keyboard;
  testing_support::NoLauncher launcher;
  // Built from the app, keyboard and launcher, so it must stay declared after them.
  actions::Executor executor{actions::Desktop{*app, keyboard, launcher}};
  std::shared_ptr<phone_link::WsServerState> ws;
  std::shared_ptr<obs::ObsState> obs_state = std::make_shared<obs::ObsState>();
  platform::StateRegistry states;
  commands::Catalogue catalogue;
  commands::Context ctx;
};

// Points to main's object while the tests run. All tests share it, so its configuration,
// connection and scenes carry over from one test to the next.
Desktop* desktop = nullptr;

std::string config_payload(const std::optional<std::string>& password) {
  Json config = {{"host", "127.0.0.1"}, {"port", std::stoi(env("OBS_PORT"))}, {"password", nullptr}};
  if (password) config["password"] = *password;
  return Json{{"config", config}}.dump();
}

// Compared as text, so key order and the lack of spaces count.
constexpr const char* kConfigured = R"({"configured":true,"connected":false})";
constexpr const char* kConnected = R"({"configured":true,"connected":true})";

// Polls `probe` until it holds: OBS that never gets there is a hang for ctest's time-out.
template <class F>
void wait_until(F probe) {
  while (!probe()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(RealObs, AWrongOrMissingPasswordIsRefused) {
  const std::string refused =
      "[auth_failed] failed to execute the handshake with obs-websocket: connection to obs-websocket was closed: ";
  // The "not-" prefix makes the first password differ from the right one, whatever that is. The
  // second case sends none at all.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"not-" + env("OBS_PASSWORD"), "Authentication failed."},
      {std::nullopt, "Your payload's data is missing an `authentication` string, however authentication is required."},
  };
  for (const auto& [password, reason] : cases) {
    // Saving the configuration succeeds even with a bad password; the refusal comes only from
    // obs_connect, and the status afterwards still reads configured but not connected.
    ASSERT_EQ(desktop->call("obs_set_config", config_payload(password)).text, kConfigured);
    auto r = desktop->call("obs_connect");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, refused + reason);
    EXPECT_EQ(desktop->call("obs_status").text, kConfigured);
  }
  // A press connects by itself when there is no connection, so it meets the same refusal under its
  // own prefix. rfind(text, 0) == 0 means "starts with".
  EXPECT_EQ(desktop->press("recording").rfind("obs: not_connected: [auth_failed] ", 0), 0u);
}

TEST(RealObs, TheRightPasswordConnects) {
  // Replaces the null password the test before left behind. Later tests rely on this connection.
  ASSERT_EQ(desktop->call("obs_set_config", config_payload(env("OBS_PASSWORD"))).text, kConfigured);
  auto r = desktop->call("obs_connect");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, kConnected);
}

TEST(RealObs, ListsScenesAndAudioInputs) {
  for (const char* scene : {"Alpha", "Beta", "Gamma"})
    ASSERT_FALSE(desktop->request("CreateScene", Json{{"sceneName", scene}}).contains("error"));
  // OBS lists the newest scene first; the list reads in the order they were made.
  auto scenes = desktop->call("obs_list_scenes");
  ASSERT_TRUE(scenes.ok) << scenes.text;
  EXPECT_EQ(scenes.text, R"(["Scene","Alpha","Beta","Gamma"])");

  // Mic and Screen are expected in the audio list, Colour and Logo not. Screen counts although
  // xshm_input captures an X display.
  const std::vector<std::pair<std::string, std::string>> inputs = {{"Colour", "color_source_v3"},
                                                                   {"Mic", "pulse_input_capture"},
                                                                   {"Screen", "xshm_input"},
                                                                   {"Logo", "image_source"}};
  for (const auto& [name, kind] : inputs) {
    auto made = desktop->request(
        "CreateInput",
        Json{{"sceneName", "Alpha"}, {"inputName", name}, {"inputKind", kind}, {"inputSettings", Json::object()}});
    ASSERT_FALSE(made.contains("error")) << made.dump();
  }
  auto audio = desktop->call("obs_list_audio_inputs");
  ASSERT_TRUE(audio.ok) << audio.text;
  // Looks names up instead of comparing the whole list, so inputs OBS has of its own do no harm.
  auto names = Json::parse(audio.text);
  EXPECT_NE(std::find(names.begin(), names.end(), "Mic"), names.end()) << audio.text;
  EXPECT_NE(std::find(names.begin(), names.end(), "Screen"), names.end()) << audio.text;
  EXPECT_EQ(std::find(names.begin(), names.end(), "Colour"), names.end()) << audio.text;
  EXPECT_EQ(std::find(names.begin(), names.end(), "Logo"), names.end()) << audio.text;
}

TEST(RealObs, ObsButtonsSwitchSceneToggleMuteAndRecord) {
  EXPECT_EQ(desktop->press("scene:Beta"), "");
  EXPECT_EQ(desktop->request("GetCurrentProgramScene").value("currentProgramSceneName", ""), "Beta");

  const bool muted = desktop->request("GetInputMute", Json{{"inputName", "Mic"}}).value("inputMuted", false);
  EXPECT_EQ(desktop->press("mute:Mic"), "");
  // The default is the old state, so a failed request cannot pass: with muted false, an error
  // reads as false where true is expected.
  EXPECT_EQ(desktop->request("GetInputMute", Json{{"inputName", "Mic"}}).value("inputMuted", muted), !muted);

  // The same press starts and then stops recording. Each wait lets OBS reach the new state first,
  // and its default is the state being left, so an error reply keeps polling instead of ending the
  // wait.
  EXPECT_EQ(desktop->press("recording"), "");
  wait_until([] { return desktop->request("GetRecordStatus").value("outputActive", false); });
  EXPECT_EQ(desktop->press("recording"), "");
  wait_until([] { return !desktop->request("GetRecordStatus").value("outputActive", true); });

  // A name OBS does not know: refused, and the next press connects again.
  EXPECT_EQ(desktop->press("scene:Nope"), "obs: [api] API error: ResourceNotFound");  // OBS's comment stays out
  // The refused request cost the connection, not the configuration. The next press reconnects
  // before it switches scene, hence kConnected at the end.
  EXPECT_EQ(desktop->call("obs_status").text, kConfigured);
  EXPECT_EQ(desktop->press("scene:Gamma"), "");
  EXPECT_EQ(desktop->call("obs_status").text, kConnected);
}

// Has to stay last: no OBS is left for any test after it.
TEST(RealObs, AfterObsIsKilled) {
  const pid_t pid = std::stoi(env("OBS_PID"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // counts until its parent reaps it.
  wait_until([pid] { return ::kill(pid, 0) != 0; });  // OBS has exited
  // Nothing watches the connection: the status still reads connected until a request fails.
  EXPECT_EQ(desktop->call("obs_status").text, kConnected);
  auto scenes = desktop->call("obs_list_scenes");
  EXPECT_FALSE(scenes.ok);
  // Two openings are accepted, as the loss can show up as a disconnection or as a closed send
  // side.
  EXPECT_EQ(scenes.text.rfind("[disconnected] ", 0) == 0 || scenes.text.rfind("[unknown] send side is closed", 0) == 0,
            true)
      << scenes.text;
  // The failed request made the state drop its client, so the status has changed without a new
  // connect.
  EXPECT_EQ(desktop->call("obs_status").text, kConfigured);
  // With OBS gone the error is connect_failed and no longer auth_failed, for the command and for
  // the press below.
  auto again = desktop->call("obs_connect");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text.rfind("[connect_failed] failed to connect to the obs-websocket plugin: ", 0), 0u) << again.text;
  EXPECT_EQ(desktop->press("recording").rfind("obs: not_connected: [connect_failed] ", 0), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Checked before any test runs, because std::stoi throws on an empty string.
  if (env("OBS_PORT").empty() || env("OBS_PID").empty()) {
    std::fprintf(stderr, "run through run_obs_test.sh\n");
    return 2;
  }
  Desktop d;
  desktop = &d;
  // The status is kept so that the pointer can be cleared before d is destroyed, which stops the
  // runtime and deletes the temporary folder.
  const int status = RUN_ALL_TESTS();
  desktop = nullptr;
  return status;
}
