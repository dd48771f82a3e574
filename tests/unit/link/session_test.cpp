// The phone session as a state machine over an in-memory connection: what each opening message
// leads to, the Noise handshake and what may come before it, the established phase and its ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <functional>

#include "link/framing.hpp"
#include "link/noise_session.hpp"
#include "link/pairing.hpp"
#include "link/session.hpp"
#include "storage/identity.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/pool.hpp"
#include "support/inert_desktop.hpp"
#include "support/memory_connection.hpp"
#include "util/encoding.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace phone_link;
using testing_support::MemoryConnection;
using Kind = WsIncoming::Kind;

class RecordingApp : public platform::AppHandle {
 public:
  // `events` and `payloads` grow together in emit, so the same index names one event and its
  // payload. A test that reuses the fixture for several cases has to clear what it compares.
  std::vector<std::string> events;
  std::vector<std::string> payloads;
  void emit(std::string_view event, std::string payload) override {
    events.emplace_back(event);
    payloads.push_back(std::move(payload));
  }
  // Runs the job at once on the calling thread, so its effects are there when this returns and the
  // tests need no main loop.
  bool run_on_main(std::function<void()> job) override {
    job();
    return true;
  }
  void notify(std::string, std::string) override {}
};

// Notes each press and fails it, so that the press's reply shows where it goes among the writes.
class NotingAction : public actions::Action {
 public:
  explicit NotingAction(std::vector<std::string>& noted) : noted_(noted) {}
  std::string_view kind() const override { return "note"; }
  asio::awaitable<actions::ExecResult> execute(const actions::Executor&, std::string_view value) const override {
    // Noted before the failure is returned, so a test can see that the press ran even while its
    // reply can't be written yet.
    noted_.emplace_back(value);
    co_return actions::exec_error(actions::ExecErrorKind::Shell, "noted");
  }

 private:
  // A reference to the test's own vector, which must outlive every press.
  std::vector<std::string>& noted_;
};

std::string hex(const std::array<std::uint8_t, 32>& k) {
  // The bytes are only viewed as characters for to_hex; 32 bytes give 64 hex digits.
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// The member `name` of a JSON text, as plain text (enough for the replies checked here).
std::string field(const std::string& json, const std::string& name) {
  // Looks for the first `"name":"` anywhere in the text, so it finds string members only and gives
  // an empty string for numbers, booleans and absent names. Escapes are not undone: a value
  // containing \" would be cut there.
  auto at = json.find("\"" + name + "\":\"");
  if (at == std::string::npos) return {};
  // Skips the name plus four characters, its two quotes, the colon and the opening quote. For
  // `type` that is 8, which lands on the first character of the value.
  at += name.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

class Session : public ::testing::Test {
 protected:
  // The directory must exist before the database is opened in it. The members used here, such as
  // `app_`, `desktop_` and `dir_`, have initialisers of their own and are ready before this body
  // runs.
  Session() {
    fs::create_directories(dir_);
    pool_ = storage::sync::open_database(dir_ / "db.sqlite").value();
    state_ = std::make_shared<WsServerState>(
        pool_, actions::Executor(actions::Desktop{*app_, keyboard_, launcher_}, {}), app_,
        std::vector<std::uint8_t>(desktop_.private_key.begin(), desktop_.private_key.end()), hex(desktop_.public_key));
    // Notifications are switched off for every test; events to the window are a separate path and
    // are still recorded.
    state_->notifications_enabled().store(false);
  }
  ~Session() override {
    // The pool is closed before its directory is deleted. The error_code form of remove_all
    // reports failure without throwing, which a destructor must not do.
    pool_.close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the session with `phone` playing the other end until both are done; the session's result.
  WsResult<void> run(std::function<asio::awaitable<void>(MemoryConnection&)> phone) {
    // Stays empty until the session's coroutine completes, so a session that never finished can be
    // told from one that returned a failure.
    std::optional<WsResult<void>> result;
    // Session and phone are two coroutines on one io_context run by one thread. They switch only
    // where one of them waits, so the tests share plain locals between them without locks.
    asio::co_spawn(io_, run_session(conn_, state_), [&](std::exception_ptr e, WsResult<void> r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
      conn_->session_over();
    });
    // `phone` is a parameter of run and so outlives the coroutine it starts. That matters because
    // a lambda coroutine reads its captures from the closure, not from its own frame.
    asio::co_spawn(io_, phone(*conn_), [](std::exception_ptr e) {
      // Rethrown from the completion handler, an exception comes out of io_.run() and fails the
      // test instead of being lost.
      if (e) std::rethrow_exception(e);
    });
    io_.run();
    EXPECT_TRUE(result.has_value());
    // The fallback only lets the test go on to its own checks after the expectation above has
    // failed.
    return result.value_or(WsResult<void>{});
  }

  // Issues a new PIN on each call, so the text is good for the PIN now in the slot and calling it
  // again makes an earlier text stale.
  std::string handshake_text() {
    std::string pin = issue_pin(state_->pairing());
    // The proof covers the nonce and the hex public key, so both must be the very strings placed
    // in the message below.
    auto mac = pin_hmac(pin, "nonce-1", hex(phone_.public_key));
    return R"({"type":"auth.handshake","id":"h","pubkey":")" + hex(phone_.public_key) + R"(","pinHmac":")" +
           util::to_hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())) +
           R"(","nonce":"nonce-1","deviceName":"  Pixel  "})";
  }

  // The phone's side of the Noise handshake; the transport, or none when the desktop refused.
  static asio::awaitable<std::optional<NoiseTransport>> noise(MemoryConnection& c, const storage::StaticKeypair& phone,
                                                              const storage::StaticKeypair& desktop) {
    // The phone starts the handshake and must already hold the desktop's public key; in a real
    // exchange auth.ok supplies it.
    auto hs = NoiseHandshake::make(NoiseRole::initiator, phone.private_key, desktop.public_key);
    std::array<std::uint8_t, 128> m{}, p{};
    auto n = hs->write_message({}, m);
    // The buffer is larger than the message, so only the first *n bytes are sent.
    c.push_text(R"({"type":"noise.init","id":"n","data":")" + base64_encode(ByteView(m.data(), *n)) + "\"}");
    auto resp = co_await c.next_written();
    // An error reply, or a connection that has ended, gives no transport instead of failing here;
    // callers decide whether that matters.
    if (!resp || field(*resp, "type") != "noise.resp") co_return std::nullopt;
    auto msg2 = base64_decode(field(*resp, "data"));
    if (!msg2 || !hs->read_message(*msg2, p)) co_return std::nullopt;
    auto t = hs->into_transport();
    if (!t) co_return std::nullopt;
    co_return std::move(*t);
  }

  static std::string seal(NoiseTransport& t, const std::string& inner) {
    // Sealing adds a 16-byte authentication tag, so the buffer must be that much longer than the
    // inner text.
    std::vector<std::uint8_t> ct(inner.size() + 16);
    auto n = t.write_message(ByteView(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()), ct);
    return R"({"type":"noise.frame","id":"","data":")" + base64_encode(ByteView(ct.data(), *n)) + "\"}";
  }
  static std::string open(NoiseTransport& t, const std::string& envelope) {
    // Failures come back as words, not as an empty string, so a failed comparison in a test shows
    // what went wrong.
    auto ct = base64_decode(field(envelope, "data"));
    if (!ct) return "not base64";
    std::vector<std::uint8_t> plain(ct->size());
    // Noise numbers its transport messages, so each envelope must be opened exactly once and in
    // the order written. This is why the tests open even the OBS updates they then ignore.
    auto n = t.read_message(*ct, plain);
    if (!n) return "not sealed for this phone";
    return std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*n));
  }

  // A layout of several sealed pieces on the first page.
  void fill_layout() {
    ASSERT_TRUE(storage::sync::write_grid_size(pool_, {8, 8}));  // every button on the grid, past the presets
    // Read after the grid size is written, and used for the page and every button, so that all of
    // them belong to the layout being served.
    auto key = storage::sync::current_layout_key(pool_).value();
    auto page = storage::sync::ensure_first_page(pool_, key).value();
    // Fills positions 4 to 63 of the 64 on the grid. Sixty labels of 3000 characters make at least
    // 180,000 characters, and the letter changes from one button to the next, so mixed-up pieces
    // would show.
    for (int k = 4; k < 64; ++k) {
      storage::ButtonDef b;
      b.id = "big-" + std::to_string(k);
      b.page_id = page;
      b.position = k;
      b.label = std::string(3000, static_cast<char>('a' + k % 26));
      // Only big-4 uses the "note" action; it is the button the press test names.
      b.action_type = k == 4 ? "note" : "text";
      b.action_value = k == 4 ? "pressed" : "{}";
      // A failed ASSERT leaves this helper only, and the calling test carries on with a partial
      // layout.
      ASSERT_TRUE(storage::sync::upsert_button_row(pool_, key, b));
    }
  }

  void pair_phone() {
    pool_.with_connection([&](storage::sql::Connection& c) {
      // OR IGNORE lets a test pair the same phone again, as the loop over forgotten phones does.
      c.execute("INSERT OR IGNORE INTO devices (pubkey, name, paired_at) VALUES (?, ?, 0)", hex(phone_.public_key),
                "known");
    });
  }

  // The process id keeps test programs running side by side apart. Tests within one process share
  // the path in turn, which is why the destructor removes it.
  const fs::path dir_ = fs::temp_directory_path() / ("session-test-" + std::to_string(::getpid()));
  storage::Pool pool_;
  // `state_` is built from these objects and `conn_` from the executor of `io_`. Keep the users
  // declared after what they use, since members are destroyed in reverse order.
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  testing_support::NoKeyboard keyboard_;
  testing_support::NoLauncher launcher_;
  storage::StaticKeypair desktop_ = storage::generate_static_keypair();
  storage::StaticKeypair phone_ = storage::generate_static_keypair();
  std::shared_ptr<WsServerState> state_;
  asio::io_context io_;
  std::shared_ptr<MemoryConnection> conn_ = std::make_shared<MemoryConnection>(io_.get_executor(), "10.0.0.7:5000");
};

TEST_F(Session, BeforeAuthenticationOnlyAnOpeningMessageIsServed) {
  struct Case {
    std::string what;
    WsIncoming first;
    std::string reply_type, reply_code;
    // Whether the session's result is a value. Only the stream error counts as a failure; refusing
    // or losing a phone is a normal end.
    bool ok;
  };
  const Case cases[] = {
      {"close", {Kind::Close, {}, {}}, "", "", true},
      {"end of stream", {Kind::End, {}, {}}, "", "", true},
      {"stream error", {Kind::Error, {}, "reset"}, "", "", false},
      {"binary frame", {Kind::Binary, "\x01", {}}, "error", "bad_frame", true},
      {"not JSON", {Kind::Text, "{", {}}, "error", "bad_json", true},
      {"layout.fetch first",
       {Kind::Text, R"({"type":"layout.fetch","id":"f1"})", {}},
       "error",
       "expected_handshake",
       true},
      {"noise.init first",
       {Kind::Text, R"({"type":"noise.init","id":"n1","data":""})", {}},
       "error",
       "expected_handshake",
       true},
  };
  for (const Case& c : cases) {
    // Each case gets a new connection, because the previous session has ended on the old one.
    conn_ = std::make_shared<MemoryConnection>(io_.get_executor());
    // run() leaves the context stopped once its work is done; without restart() the next run()
    // would return at once and no case after the first would execute.
    io_.restart();
    std::vector<std::string> seen;
    auto r = run([&](MemoryConnection& m) -> asio::awaitable<void> {
      m.push(c.first);
      while (auto w = co_await m.next_written()) seen.push_back(*w);
    });
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    // An empty type stands for no reply at all, so the checks on the reply are skipped.
    if (c.reply_type.empty()) {
      EXPECT_TRUE(seen.empty()) << c.what;
      continue;
    }
    // Exactly one reply: after it the session ends without waiting for another message.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(field(seen[0], "type"), c.reply_type) << c.what;
    EXPECT_EQ(field(seen[0], "code"), c.reply_code) << c.what;
  }
  // `conn_` still holds the connection of the last case, so noise.init has to stay the last row.
  EXPECT_EQ(field(conn_->written().at(0), "id"), "n1");  // the refusal names the message it refuses
}

TEST_F(Session, APairRequestIsAcknowledgedAndShownThenTheSessionEnds) {
  struct Case {
    std::string what;
    bool window_pin;  // the user shows a PIN from the window already
  };
  for (const Case& c : {Case{"a new PIN for the phone", false}, Case{"the window's PIN stays", true}}) {
    conn_ = std::make_shared<MemoryConnection>(io_.get_executor(), c.window_pin ? "127.0.0.2:1" : "127.0.0.3:1");
    io_.restart();
    app_->events.clear();
    std::optional<std::string> shown;
    // Issued before the session starts, so the pair request meets a PIN that is already shown.
    if (c.window_pin) shown = issue_pin(state_->pairing());
    std::vector<std::string> seen;
    auto r = run([&](MemoryConnection& m) -> asio::awaitable<void> {
      m.push_text(R"({"type":"pair.request","id":"p1","deviceName":"Pixel"})");
      while (auto w = co_await m.next_written()) seen.push_back(*w);
    });
    ASSERT_TRUE(r) << c.what;
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0], R"({"type":"pair.ack","id":"p1"})") << c.what;
    // One event per request, whether or not a PIN was there before.
    EXPECT_EQ(app_->events, std::vector<std::string>{"pair-requested"}) << c.what;
    // In the first case the test issued no PIN, so the one found here came from the pair request.
    auto now_shown = pin_status(state_->pairing());
    ASSERT_TRUE(now_shown.has_value()) << c.what;
    if (shown) {
      EXPECT_EQ(now_shown->pin, *shown) << c.what;
    }
    // Clears the pending request so that the next case doesn't start with this one's.
    state_->pairing().pending.reset();
  }
}

TEST_F(Session, RefusedProofsEndTheSessionWithAuthFail) {
  struct Case {
    std::string what, text, reason;
  };
  const std::string pub = hex(phone_.public_key);
  // Without an issued PIN the reason is `pin_expired`, the same word for never issued as for run
  // out. The reconnect carries only a public key, which is not among the paired phones.
  const Case cases[] = {
      {"no PIN issued", R"({"type":"auth.handshake","id":"h","pubkey":")" + pub + R"(","pinHmac":"00","nonce":"n"})",
       "pin_expired"},
      {"unknown phone", R"({"type":"auth.reconnect","id":"r","pubkey":")" + pub + R"("})", "not paired"},
  };
  for (const Case& c : cases) {
    conn_ = std::make_shared<MemoryConnection>(io_.get_executor());
    io_.restart();
    std::vector<std::string> seen;
    auto r = run([&](MemoryConnection& m) -> asio::awaitable<void> {
      m.push_text(c.text);
      while (auto w = co_await m.next_written()) seen.push_back(*w);
    });
    // A refusal is still a successful result: the phone was told, and the server had no fault.
    EXPECT_TRUE(r) << c.what;
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(field(seen[0], "type"), "auth.fail") << c.what;
    EXPECT_EQ(field(seen[0], "reason"), c.reason) << c.what;
  }
}

// The window follows the slot by this event instead of reading it every second.
TEST_F(Session, EveryProofTellsTheWindowWhatTheSlotHoldsAfterIt) {
  struct Case {
    std::string what;
    bool right_proof;
    bool pin_kept;
  };
  for (const Case& c : {Case{"right proof uses the PIN up", true, false}, Case{"wrong proof keeps it", false, true}}) {
    conn_ = std::make_shared<MemoryConnection>(io_.get_executor());
    io_.restart();
    app_->events.clear();
    app_->payloads.clear();
    // Must come before the PIN is read, because building the text is what issues it.
    std::string text = handshake_text();
    std::string pin = pin_status(state_->pairing()).value().pin;
    // Skips the 10 characters of `pinHmac":"` and overwrites the 64 hex digits with zeros. Length
    // and form stay right, so the proof fails on its value and not on its shape.
    if (!c.right_proof) text.replace(text.find("pinHmac\":\"") + 10, 64, std::string(64, '0'));
    run([&](MemoryConnection& m) -> asio::awaitable<void> {
      m.push_text(text);
      // Waits for the answer before closing. After a right proof the session is waiting for the
      // Noise handshake, and the close is what ends it.
      co_await m.next_written();
      m.push({Kind::Close, {}, {}});
      while (co_await m.next_written()) {
      }
    });
    ASSERT_EQ(app_->events, std::vector<std::string>{"pairing-changed"}) << c.what;
    // A right proof empties the slot, and the window is told so by a JSON null.
    if (!c.pin_kept) {
      EXPECT_EQ(app_->payloads[0], "null") << c.what;
      continue;
    }
    auto shown = nlohmann::json::parse(app_->payloads[0]);
    EXPECT_EQ(shown["pin"], pin) << c.what;
    // A lower bound, since some time may pass during the test; the wrong proof must not have used
    // up the PIN's time.
    EXPECT_GT(shown["secondsRemaining"].get<int>(), 50) << c.what;
  }
}

TEST_F(Session, AfterAuthOkOnlyNoiseInitMayCome) {
  struct Case {
    std::string what;
    WsIncoming next;
    bool error_reply;
  };
  // Only a readable message of the wrong type gets an error reply; the others end the session
  // silently. "@@@@" is not base64 at all, while "AAAA" decodes to three bytes, far short of the
  // key that message 1 must carry.
  const Case cases[] = {
      {"layout.fetch", {Kind::Text, R"({"type":"layout.fetch","id":"f2"})", {}}, true},
      {"binary", {Kind::Binary, "x", {}}, false},
      {"close", {Kind::Close, {}, {}}, false},
      {"bad base64", {Kind::Text, R"({"type":"noise.init","id":"n","data":"@@@@"})", {}}, false},
      {"short message 1", {Kind::Text, R"({"type":"noise.init","id":"n","data":"AAAA"})", {}}, false},
  };
  for (const Case& c : cases) {
    conn_ = std::make_shared<MemoryConnection>(io_.get_executor());
    io_.restart();
    std::vector<std::string> seen;
    auto r = run([&](MemoryConnection& m) -> asio::awaitable<void> {
      // Called inside the case, since each right proof uses its PIN up and the next case needs a
      // new one.
      m.push_text(handshake_text());
      if (auto ok = co_await m.next_written()) seen.push_back(*ok);
      m.push(c.next);
      while (auto w = co_await m.next_written()) seen.push_back(*w);
    });
    EXPECT_TRUE(r) << c.what;  // a failed handshake is logged, not an error of the server
    ASSERT_FALSE(seen.empty()) << c.what;
    EXPECT_EQ(field(seen[0], "type"), "auth.ok") << c.what;
    EXPECT_EQ(field(seen[0], "desktopNoisePub"), hex(desktop_.public_key)) << c.what;
    // Two messages are auth.ok and the error; one is auth.ok alone.
    ASSERT_EQ(seen.size(), c.error_reply ? 2u : 1u) << c.what;
    if (c.error_reply) {
      EXPECT_EQ(field(seen[1], "code"), "expected_noise_init");
      EXPECT_EQ(field(seen[1], "id"), "f2");
    }
    // The link enters the Noise phase once auth.ok is sent and, with no handshake completed, never
    // reaches Established.
    EXPECT_EQ(conn_->phases(), std::vector<LinkPhase>{LinkPhase::Noise}) << c.what;
  }
}

TEST_F(Session, AnEstablishedSessionServesSealedRequestsUntilThePhoneCloses) {
  pair_phone();
  std::vector<std::string> replies;
  auto r = run([&](MemoryConnection& m) -> asio::awaitable<void> {
    m.push_text(R"({"type":"auth.reconnect","id":"r1","pubkey":")" + hex(phone_.public_key) + R"("})");
    auto ok = co_await m.next_written();
    EXPECT_EQ(field(ok.value_or(""), "type"), "auth.ok");
    auto t = co_await noise(m, phone_, desktop_);
    EXPECT_TRUE(t.has_value());
    // The ASSERT macros use a plain return, which a coroutine may not contain, so the tests expect
    // and then co_return by hand.
    if (!t) co_return;
    // A plain message in the established phase is not a sealed frame.
    m.push_text(seal(*t, R"({"type":"layout.fetch","id":"f3"})"));
    // Both requests are queued before any reply is read, so the replies must come in the order of
    // the requests.
    m.push_text(seal(*t, R"({"type":"noise.init","id":"again","data":""})"));
    // Counts real replies only; an OBS update is opened and passed over without advancing `i`.
    for (int i = 0; i < 2;) {
      auto w = co_await m.next_written();
      if (!w) break;
      std::string inner = open(*t, *w);
      if (field(inner, "type") == "obs.update") continue;  // the OBS state comes on its own
      replies.push_back(inner);
      ++i;
    }
    m.push({Kind::Close, {}, {}});
    while (co_await m.next_written()) {
    }
  });
  EXPECT_TRUE(r);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(field(replies[0], "type"), "layout.full");
  EXPECT_EQ(field(replies[0], "id"), "f3");
  // A sealed noise.init is answered with an error and does not restart the handshake.
  EXPECT_EQ(field(replies[1], "code"), "already_authenticated");
  EXPECT_EQ(conn_->phases(), (std::vector<LinkPhase>{LinkPhase::Noise, LinkPhase::Established}));
  // Both ends of the connection reach the window, though notifications are off here.
  EXPECT_EQ(app_->events, (std::vector<std::string>{"mobile-connected", "mobile-disconnected"}));
  EXPECT_TRUE(state_->connected().by_pubkey.empty());  // the phone left the connected list
}

// A phone that comes back on a new connection while its old one still stands (a flaky network): the
// new session takes the entry and ends the old one, whose end tells the window nothing.
TEST_F(Session, ANewerSessionOfAPhoneEndsTheOlder) {
  pair_phone();
  auto older = std::make_shared<MemoryConnection>(io_.get_executor(), "127.0.0.1:1");
  auto newer = std::make_shared<MemoryConnection>(io_.get_executor(), "127.0.0.1:2");
  std::vector<WsResult<void>> ended;
  for (auto& c : {older, newer}) {
    // `c` is captured by copy because the loop variable refers to a temporary list that is gone
    // when the handler runs; everything else lives until the end of the test.
    asio::co_spawn(io_, run_session(c, state_), [&, c](std::exception_ptr e, WsResult<void> r) {
      if (e) std::rethrow_exception(e);
      ended.push_back(std::move(r));
      c->session_over();
    });
  }
  bool older_over = false;
  auto phone = [&](MemoryConnection& m) -> asio::awaitable<void> {
    m.push_text(R"({"type":"auth.reconnect","id":"r1","pubkey":")" + hex(phone_.public_key) + R"("})");
    co_await m.next_written();
    auto t = co_await noise(m, phone_, desktop_);
    EXPECT_TRUE(t.has_value());
    if (!t) co_return;
    auto first = co_await m.next_written();  // the OBS state: the session has registered
    EXPECT_EQ(field(open(*t, first.value_or("")), "type"), "obs.update");
  };
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // The older session is registered before the newer one starts, so it is clear which of
        // them must give way.
        co_await phone(*older);
        co_await phone(*newer);
        // Ends only when the older session has nothing more to write. The newer phone closes after
        // that, so its close can't be what ended the older one.
        while (co_await older->next_written()) {
        }
        older_over = true;
        newer->push({Kind::Close, {}, {}});
        while (co_await newer->next_written()) {
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io_.run();
  EXPECT_TRUE(older_over);
  EXPECT_TRUE(older->was_cut());
  EXPECT_FALSE(newer->was_cut());
  ASSERT_EQ(ended.size(), 2u);
  // Being replaced counts as a normal end, so both results are values.
  EXPECT_TRUE(ended[0] && ended[1]);
  // Two connects but one disconnect: the single disconnect belongs to the newer session.
  EXPECT_EQ(app_->events, (std::vector<std::string>{"mobile-connected", "mobile-connected", "mobile-disconnected"}));
  EXPECT_TRUE(state_->connected().by_pubkey.empty());
  // Both maps must be empty, or an ended session would leave an entry behind for this phone.
  EXPECT_TRUE(state_->connected().cut_by_pubkey.empty());
}

TEST_F(Session, AForgottenPhoneIsDisconnectedAndABadFrameEndsTheSession) {
  // Both ways out are tried on the same paired phone: a forget sent from the desktop's side, and a
  // frame this phone's transport did not seal.
  for (bool forget : {true, false}) {
    pair_phone();
    conn_ = std::make_shared<MemoryConnection>(io_.get_executor());
    io_.restart();
    std::string last;
    auto r = run([&](MemoryConnection& m) -> asio::awaitable<void> {
      m.push_text(R"({"type":"auth.reconnect","id":"r1","pubkey":")" + hex(phone_.public_key) + R"("})");
      co_await m.next_written();
      auto t = co_await noise(m, phone_, desktop_);
      if (!t) co_return;
      if (forget)
        state_->device_forgotten_tx().send(hex(phone_.public_key));
      else
        m.push_text(R"({"type":"noise.frame","id":"","data":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
      while (auto w = co_await m.next_written()) {
        std::string inner = open(*t, *w);
        // Keeps the last message that isn't an OBS update; OBS updates come on their own and say
        // nothing about how the session ended.
        if (field(inner, "type") != "obs.update") last = inner;
      }
    });
    EXPECT_TRUE(r) << forget;
    if (!forget) {
      // The error arrives sealed, so the desktop's sending side still works after a frame it
      // couldn't open. What a forgotten phone is sent is not checked.
      EXPECT_EQ(field(last, "code"), "bad_frame");
    }
    EXPECT_TRUE(state_->connected().by_pubkey.empty()) << forget;
  }
}

// A layout larger than one sealed piece, pushed on a change: the phone joins the pieces and reads the
// same text a fetch answers, with a push id of its own; every piece but the last says more follow.
TEST_F(Session, APushedLayoutIsTheFetchedTextInSealedPieces) {
  pair_phone();
  fill_layout();
  struct Message {
    std::string text;
    std::size_t pieces = 0;
  };
  std::vector<Message> got;
  auto r = run([&](MemoryConnection& m) -> asio::awaitable<void> {
    m.push_text(R"({"type":"auth.reconnect","id":"r1","pubkey":")" + hex(phone_.public_key) + R"("})");
    co_await m.next_written();
    auto t = co_await noise(m, phone_, desktop_);
    if (!t) co_return;
    m.push_text(seal(*t, R"({"type":"layout.fetch","id":"f1"})"));
    Message now;
    while (got.size() < 2) {
      auto w = co_await m.next_written();
      if (!w) break;
      // The flag is on the outer envelope, in plain text, so it can be read before the piece is
      // opened.
      const bool more = w->find(R"("more":true)") != std::string::npos;
      // Each piece is sealed by itself; the opened parts are joined, and only the whole is a JSON
      // message.
      now.text += open(*t, *w);
      ++now.pieces;
      if (more) continue;
      if (field(now.text, "type") == "layout.full") {
        got.push_back(now);
        // The change is announced only after the fetched layout has arrived whole, so the second
        // layout can only be the push.
        if (got.size() == 1) state_->layout_changed_tx().send(LayoutChanged{});
      }
      now = Message{};
    }
    m.push({Kind::Close, {}, {}});
    while (co_await m.next_written()) {
    }
  });
  EXPECT_TRUE(r);
  ASSERT_EQ(got.size(), 2u);
  const auto& fetched = got[0];
  const auto& pushed = got[1];
  EXPECT_EQ(field(fetched.text, "id"), "f1");
  const std::string id = field(pushed.text, "id");
  EXPECT_EQ(id.rfind("push-", 0), 0u) << id;
  // More than two chunks means at least one middle piece, neither first nor last.
  ASSERT_GT(fetched.text.size(), 2 * kChunkSize);
  // Division rounded up: with a chunk of 10 and a text of 25, (25 + 9) / 10 gives 3 pieces. Every
  // piece but the last must therefore be full.
  EXPECT_EQ(pushed.pieces, (pushed.text.size() + kChunkSize - 1) / kChunkSize);
  // The id is the one part allowed to differ. Callers pass it with its quotes, so that a short id
  // such as f1 can't match inside other text.
  auto without_id = [](std::string text, const std::string& id) {
    return text.replace(text.find(id), id.size(), "ID");
  };
  EXPECT_EQ(without_id(pushed.text, "\"" + id + "\""), without_id(fetched.text, "\"f1\""));
}

// A press read while its session sends a push to a phone that has stopped reading runs at once, not
// after the push's last piece; its reply follows the push whole, never between its pieces.
TEST_F(Session, APressIsNotHeldBehindItsPhonesPushAndItsReplyFollowsThePush) {
  pair_phone();
  fill_layout();
  std::vector<std::string> noted;
  NotingAction note(noted);
  // The fixture's state has an executor without actions, so it is rebuilt with the noting one. The
  // new state starts with its own settings, so notifications must be switched off again.
  state_ = std::make_shared<WsServerState>(
      pool_, actions::Executor(actions::Desktop{*app_, keyboard_, launcher_}, {&note}), app_,
      std::vector<std::uint8_t>(desktop_.private_key.begin(), desktop_.private_key.end()), hex(desktop_.public_key));
  state_->notifications_enabled().store(false);
  std::size_t written_at_press = 0;
  std::vector<std::string> messages;  // opened and joined, in the order written
  std::size_t layout_pieces = 0;
  auto r = run([&](MemoryConnection& m) -> asio::awaitable<void> {
    // Posts to the executor and resumes from there, which gives the session a turn. The loops that
    // wait on a condition need it, since without a suspension nothing else on this thread could
    // run.
    auto spin = [&m] { return asio::post(m.executor(), asio::use_awaitable); };
    m.push_text(R"({"type":"auth.reconnect","id":"r1","pubkey":")" + hex(phone_.public_key) + R"("})");
    co_await m.next_written();
    auto t = co_await noise(m, phone_, desktop_);
    if (!t) co_return;
    // Waiting for this message matters: a change announced before the session has registered might
    // not reach it.
    auto obs = co_await m.next_written();  // the OBS state: the session has registered
    EXPECT_EQ(field(open(*t, obs.value_or("")), "type"), "obs.update");
    // Holds writes before the change is announced, so that even the first piece of the push gets
    // stuck.
    m.hold_writes();
    state_->layout_changed_tx().send(LayoutChanged{});
    while (!m.write_waiting()) co_await spin();  // the push's first piece waits for the phone
    // Taken while the first piece waits; an unchanged count later proves that nothing was written
    // between the push and the press.
    written_at_press = m.written().size();
    m.push_text(seal(*t, R"({"type":"button.press","id":"p1","buttonId":"big-4"})"));
    while (noted.empty()) co_await spin();
    EXPECT_EQ(m.written().size(), written_at_press) << "pressed while the push still waits";
    m.release_writes();
    std::string now;
    std::size_t pieces = 0;
    while (messages.size() < 2) {
      auto w = co_await m.next_written();
      if (!w) break;
      now += open(*t, *w);
      ++pieces;
      if (w->find(R"("more":true)") != std::string::npos) continue;
      if (field(now, "type") == "layout.full") layout_pieces = pieces;
      // Hands the joined text over and leaves `now` empty for the next message.
      messages.push_back(std::exchange(now, {}));
      pieces = 0;
    }
    m.push({Kind::Close, {}, {}});
    while (co_await m.next_written()) {
    }
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(noted, std::vector<std::string>{"pressed"});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(field(messages[0], "type"), "layout.full");
  // With more than two pieces there were gaps in which the reply could have landed, so the order
  // of the messages means something.
  EXPECT_GT(layout_pieces, 2u);
  EXPECT_EQ(field(messages[1], "id"), "p1");
  // The noting action always fails, so this code shows that the reply is the result of the press
  // itself.
  EXPECT_EQ(field(messages[1], "code"), "exec_error");
}

}  // namespace
