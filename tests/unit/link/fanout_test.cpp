// A layout change pushed to many phones: the sessions that ask for the layout while it is read share
// that one read and are each woken by its end, and the sessions of one thread send a message of
// several pieces one after another, except past one whose socket makes it wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "link/framing.hpp"
#include "link/layout_cache.hpp"
#include "link/requests.hpp"
#include "link/state.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/pool.hpp"
#include "support/fake_app.hpp"
#include "support/inert_desktop.hpp"
#include "support/noise_channel.hpp"
#include "util/io_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace phone_link;

// --- one read for every caller ---------------------------------------------------------------

class LayoutCacheTest : public ::testing::Test {
 protected:
  LayoutCacheTest() {
    fs::create_directories(dir_);
    storage::DatabaseOptions options;
    // Counts the listings of the layout's buttons; the first one after `hold_read` waits for the
    // test to let it go, so that the callers that come meanwhile find it running.
    options.fault_hook = [this](std::string_view sql) -> std::optional<std::string> {
      if (sql.find("show_label FROM buttons WHERE id = ?") != std::string_view::npos) ++lookups_;
      if (sql.find("FROM buttons WHERE layout_key = ? ORDER BY") == std::string_view::npos) return std::nullopt;
      ++reads_;
      if (held_.exchange(false)) {
        started_.set_value();
        release_.get_future().wait();
      }
      return std::nullopt;
    };
    pool_ = storage::sync::open_database(dir_ / "db.sqlite", std::move(options)).value();
    EXPECT_TRUE(storage::sync::write_grid_size(pool_, {8, 8}));  // room for the test's button on the grid
    key_ = storage::sync::current_layout_key(pool_).value();
    page_ = storage::sync::ensure_first_page(pool_, key_).value();
    // The first listing of a layout seeds its presets, a change of its own: done before the test.
    EXPECT_TRUE(storage::sync::read_current_layout(pool_));
    reads_ = 0;
    state_ =
        std::make_shared<WsServerState>(pool_, actions::Executor(actions::Desktop{*app_, keyboard_, launcher_}, {}),
                                        app_, std::vector<std::uint8_t>(32, 1), std::string(64, '0'));
  }
  ~LayoutCacheTest() override {
    pool_.close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void relabel(const std::string& label) {
    storage::ButtonDef b;
    b.id = "b1";
    b.page_id = page_;
    b.position = 40;  // past the presets
    b.label = label;
    b.action_type = "text";
    b.action_value = "{}";
    ASSERT_TRUE(storage::sync::upsert_button_row(pool_, key_, b));
  }
  // The next read waits until the test calls let_read_go.
  void hold_read() { held_ = true; }
  void let_read_go() { release_.set_value(); }
  void wait_until_read_started() { started_.get_future().wait(); }

  // Starts a caller on `io`; its snapshot lands in `out`.
  void ask(asio::io_context& io, std::shared_ptr<const LayoutSnapshot>& out) {
    asio::co_spawn(io, current(state_.get(), &out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // A coroutine of its own, not a lambda: its frame keeps its arguments.
  static asio::awaitable<void> current(const WsServerState* state, std::shared_ptr<const LayoutSnapshot>* out) {
    *out = co_await state->layout_cache().current(*state);
  }
  // A phone's press of b1 on `io`; `done` counts the presses handled.
  void press(asio::io_context& io, int& done) {
    asio::co_spawn(io, press_b1(state_.get(), &done), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  static asio::awaitable<void> press_b1(const WsServerState* state, int* done) {
    const std::string pubkey = "phone";
    ClientMessage m = ButtonPress{"p", "b1"};
    co_await handle_authenticated(std::move(m), *state, Caller{pubkey, std::chrono::steady_clock::now()});
    ++*done;
  }

  const fs::path dir_ = fs::temp_directory_path() / ("layout-cache-test-" + std::to_string(::getpid()));
  std::atomic<int> reads_{0};
  std::atomic<int> lookups_{0};  // of one button by its id
  std::atomic<bool> held_{false};
  std::promise<void> release_, started_;
  storage::Pool pool_;
  std::string key_, page_;
  std::shared_ptr<testing_support::QuietApp> app_ = std::make_shared<testing_support::QuietApp>();
  testing_support::NoKeyboard keyboard_;
  testing_support::NoLauncher launcher_;
  std::shared_ptr<WsServerState> state_;
};

// Sessions still sending layouts no longer current hold them: past the bound, a blocked one gives
// way, one at a time; the current layout and a layout some other session still holds count as they are.
TEST_F(LayoutCacheTest, HeldLayoutsNoLongerCurrentGiveWayPastTheirBoundOneAtATime) {
  asio::io_context io;
  std::vector<std::shared_ptr<const LayoutSnapshot>> snaps(3);
  for (int i = 0; i < 3; ++i) {
    relabel("v" + std::to_string(i));
    ask(io, snaps[i]);
    io.restart();
    io.run();
    ASSERT_TRUE(snaps[i]);
  }
  auto& cache = state_->layout_cache();
  auto first = cache.hold(snaps[0], 10);
  auto first_again = cache.hold(snaps[0], 10);  // another session sending the same layout
  auto second = cache.hold(snaps[1], 10);
  auto current = cache.hold(snaps[2], 10);
  constexpr std::size_t bound = 15;
  EXPECT_FALSE(cache.give_way(*current, bound)) << "the current layout is held anyway";
  EXPECT_TRUE(cache.give_way(*first, bound)) << "20 bytes no longer current";
  EXPECT_FALSE(cache.give_way(*first, bound)) << "a hold gives way once";
  EXPECT_TRUE(cache.give_way(*second, bound)) << "the first layout is still held by another session";
  EXPECT_FALSE(cache.give_way(*first_again, bound)) << "10 bytes left: within the bound";
  first_again.reset();
  second.reset();
  auto late = cache.hold(snaps[1], 20);
  EXPECT_TRUE(cache.give_way(*late, bound)) << "what went before counts no more, this alone passes";
}

// Three callers on two threads ask while the layout is read: one read serves them all, and the
// caller that came last is not held up by the one before it, whose thread is busy elsewhere (here
// not run at all until the end).
TEST_F(LayoutCacheTest, CallersDuringAReadShareItAndEachIsWokenByItsEnd) {
  relabel("first");
  hold_read();
  asio::io_context a, b;
  auto keep_a = asio::make_work_guard(a);
  std::shared_ptr<const LayoutSnapshot> reader, busy, last;
  ask(a, reader);
  a.poll();  // the read has started and waits for the test
  ask(b, busy);
  b.poll();
  ask(a, last);
  a.poll();
  let_read_go();
  while (!reader || !last) a.run_one();
  EXPECT_FALSE(busy);
  b.run();
  ASSERT_TRUE(busy);
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(busy, reader);
  EXPECT_EQ(last, reader);
  EXPECT_FALSE(reader->failure);
  EXPECT_NE(reader->tail.find("\"label\":\"first\""), std::string::npos);

  // Unchanged, the snapshot is kept; after a change it is read again.
  keep_a.reset();
  std::shared_ptr<const LayoutSnapshot> again, changed;
  ask(a, again);
  a.restart();
  a.run();
  EXPECT_EQ(again, reader);
  relabel("second");
  ask(a, changed);
  a.restart();
  a.run();
  EXPECT_EQ(reads_.load(), 2);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->tail.find("\"label\":\"second\""), std::string::npos);
}

// A press that finds no current snapshot (no phone fetched it, or a change no one was told of) is
// looked up by its button's id and does not wait for the layout; the layout is read behind it, once
// however many presses come meanwhile, and the presses after that read find the button in memory.
TEST_F(LayoutCacheTest, APressWithoutACurrentSnapshotReadsTheLayoutBehindIt) {
  relabel("first");
  hold_read();
  asio::io_context io;
  auto keep = asio::make_work_guard(io);
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    press(io, done);
    while (done < i + 1) io.run_one();  // handled while the read waits
  }
  wait_until_read_started();
  EXPECT_EQ(lookups_.load(), 3);
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_FALSE(state_->layout_cache().fresh());
  let_read_go();
  while (!state_->layout_cache().fresh()) io.run_one();
  for (int i = 0; i < 3; ++i) {
    press(io, done);
    while (done < 4 + i) io.run_one();
  }
  EXPECT_EQ(lookups_.load(), 3) << "found in memory";
  EXPECT_EQ(reads_.load(), 1);

  // A change no one is told of: the next press goes to storage and reads the layout again.
  relabel("second");
  press(io, done);
  while (done < 7 || !state_->layout_cache().fresh()) io.run_one();
  press(io, done);
  while (done < 8) io.run_one();
  EXPECT_EQ(lookups_.load(), 4);
  EXPECT_EQ(reads_.load(), 2);
  EXPECT_NE(state_->layout_cache().fresh()->tail.find("\"label\":\"second\""), std::string::npos);
}

// --- pieces sent in turn ---------------------------------------------------------------------

// A phone's socket as the sender sees it: a write completes through the thread's queue as a socket
// that takes the bytes at once does, or, once `stall` is called, only when `unstall` is.
class QueuedConnection : public WsConnection {
 public:
  QueuedConnection(asio::any_io_executor ex, std::string name, std::vector<std::string>& log)
      : ex_(ex), name_(std::move(name)), log_(log), gate_(ex) {}

  void stall() { stalled_ = true; }
  void unstall() {
    stalled_ = false;
    gate_.cancel();
  }
  const std::vector<std::string>& written() const { return written_; }

  asio::awaitable<WsIncoming> read() override { co_return WsIncoming{}; }
  asio::awaitable<WsResult<void>> write_text(std::string text) override {
    log_.push_back(name_ + std::to_string(written_.size()));
    if (stalled_) {
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      co_await asio::post(ex_, asio::use_awaitable);
    }
    written_.push_back(std::move(text));
    co_return WsResult<void>{};
  }
  asio::awaitable<void> close() override { co_return; }
  const std::string& peer() const override { return name_; }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string name_;
  std::vector<std::string>& log_;
  asio::steady_timer gate_;
  bool stalled_ = false;
  std::vector<std::string> written_;
};

using testing_support::channel;

// What the phone reads from the envelopes, joined.
std::string opened(NoiseTransport& phone, const std::vector<std::string>& envelopes) {
  std::string text;
  constexpr std::string_view kData = R"("data":")";
  for (const auto& e : envelopes) {
    auto at = e.find(kData) + kData.size();
    auto ct = base64_decode(std::string_view(e).substr(at, e.find('"', at) - at));
    if (!ct) return "not base64";
    std::vector<std::uint8_t> plain(ct->size());
    auto n = phone.read_message(*ct, plain);
    if (!n) return "not sealed for this phone";
    text.append(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return text;
}

class Turns : public ::testing::Test {
 protected:
  // Starts sending `text` on `conn`; `done` runs when the send is over.
  void send(QueuedConnection& conn, NoiseTransport& t, const std::string& text, std::function<void()> done = {}) {
    asio::co_spawn(io_, send_secure_text(conn, t, text), [done](std::exception_ptr e, WsResult<void> r) {
      if (e) std::rethrow_exception(e);
      EXPECT_TRUE(r);
      if (done) done();
    });
  }

  asio::io_context io_;
  std::vector<std::string> log_;
  const std::string text_a_ = std::string(2 * kChunkSize + 500, 'a');
  const std::string text_b_ = std::string(2 * kChunkSize + 700, 'b');
};

TEST_F(Turns, SendersOnOneThreadSendTheirPiecesOneAfterAnother) {
  QueuedConnection a(io_.get_executor(), "a", log_), b(io_.get_executor(), "b", log_);
  auto ca = channel(1), cb = channel(3);
  send(a, ca.desktop, text_a_);
  send(b, cb.desktop, text_b_);
  io_.run();
  EXPECT_EQ(log_, (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1", "b2"}));
  EXPECT_EQ(opened(ca.phone, a.written()), text_a_);
  EXPECT_EQ(opened(cb.phone, b.written()), text_b_);
}

TEST_F(Turns, ASenderWhoseSocketMakesItWaitGivesItsTurnAway) {
  QueuedConnection a(io_.get_executor(), "a", log_), b(io_.get_executor(), "b", log_);
  auto ca = channel(1), cb = channel(3);
  a.stall();
  send(a, ca.desktop, text_a_);
  send(b, cb.desktop, text_b_, [&] { a.unstall(); });
  io_.run();
  EXPECT_EQ(log_, (std::vector<std::string>{"a0", "b0", "b1", "b2", "a1", "a2"}));
  EXPECT_EQ(opened(ca.phone, a.written()), text_a_);
  EXPECT_EQ(opened(cb.phone, b.written()), text_b_);
}

// On a connection pool's thread a message of several pieces is sealed on the pool's helpers: while
// they are busy the thread runs other work and has written nothing, and every piece still opens in
// order, whatever the message's length against the pieces sealed at a time and however its parts
// cut across the pieces. Two senders on the thread still take turns.
TEST_F(Turns, OnAConnectionPoolPiecesAreSealedBesideTheThread) {
  util::IoPool pool(1);
  auto ex = pool.next();
  const std::vector<std::vector<std::size_t>> messages = {
      {2 * kChunkSize + 500}, {4 * kChunkSize}, {4 * kChunkSize + 1}, {3, 9 * kChunkSize - 7, 11, kChunkSize}};
  for (const auto& sizes : messages) {
    SCOPED_TRACE(sizes.size() == 1 ? sizes[0] : sizes[1]);
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < sizes.size(); ++k) parts.emplace_back(sizes[k], static_cast<char>('a' + k));
    std::string whole;
    for (const auto& p : parts) whole += p;
    std::vector<std::string> log;
    QueuedConnection a(ex, "a", log), b(ex, "b", log);
    auto ca = channel(1), cb = channel(3);
    std::promise<void> free_helper;
    asio::post(pool.helpers(), [busy = free_helper.get_future()]() mutable { busy.wait(); });
    std::vector<std::string_view> views(parts.begin(), parts.end());
    auto sent_a = asio::co_spawn(ex, send_secure_parts(a, ca.desktop, views), asio::use_future);
    auto sent_b = asio::co_spawn(ex, send_secure_text(b, cb.desktop, text_b_), asio::use_future);
    auto written_meanwhile = asio::post(ex, asio::use_future([&] { return log.size(); }));
    EXPECT_EQ(written_meanwhile.get(), 0u);
    free_helper.set_value();
    EXPECT_TRUE(sent_a.get());
    EXPECT_TRUE(sent_b.get());
    EXPECT_EQ(opened(ca.phone, a.written()), whole);
    EXPECT_EQ(opened(cb.phone, b.written()), text_b_);
    ASSERT_EQ(log.size(), a.written().size() + 3);
    EXPECT_EQ(log[a.written().size() - 1], "a" + std::to_string(a.written().size() - 1));
    EXPECT_EQ(log.back(), "b2");
  }
}

// At shutdown a connection thread ends with a sender still holding its turn and another waiting
// for it; their frames are destroyed after the thread is gone, and the one holding gives the turn
// back to a queue that must still be there.
TEST_F(Turns, SendersOutlivingTheirThreadGiveTheTurnBackSafely) {
  auto io = std::make_unique<asio::io_context>();
  {
    QueuedConnection a(io->get_executor(), "a", log_), b(io->get_executor(), "b", log_);
    auto ca = channel(1), cb = channel(3);
    a.stall();
    std::thread thread([&] {
      asio::co_spawn(*io, send_secure_text(a, ca.desktop, text_a_), asio::detached);
      asio::co_spawn(*io, send_secure_text(b, cb.desktop, text_b_), asio::detached);
      while (log_.empty()) io->run_one();
      io->poll_one();  // b's start: it finds the turn taken and waits for it
      io->poll_one();
    });
    thread.join();
    EXPECT_EQ(log_, std::vector<std::string>{"a0"});
  }
  io.reset();  // destroys both senders here, on another thread than theirs
}

}  // namespace
