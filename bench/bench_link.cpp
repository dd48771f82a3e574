// Load driver for the phone link, on loopback, bounded in count and time.
//  * the desktop's cost of one Noise handshake (phase2_noise: JSON, Base64, Noise) beside the cost of
//    the five X25519 operations it needs, measured in the same run;
//  * a press from the phone's send to the action's dispatch on the desktop, p50 and p99, with 1 and
//    with N connected phones (real WebSocket connections; the server runs in a child process);
//  * resident memory of the server per connected phone;
//  * N phones x P presses, every press accounted for;
//  * the server's CPU and latency per press beside a floor measured in the same run, with 1 and with
//    N phones: a plain WebSocket server in a process of its own that does the same work for the
//    same envelope (receive it, parse it, open the frame with one AEAD, parse the press) and counts
//    it, as the program's action does, on the driver's one clock. Where the machine is too busy
//    for CPU times, run it under callgrind (valgrind --tool=callgrind follows the two forked
//    children) with two press counts: each process's instructions per press are the difference;
//  * a 512-button `layout.full` pushed to every phone after one button changed: from the signal of
//    the change to when the last one has it;
//  * presses while layouts push: the N phones (at most 64) press at 1,000 presses a second in all
//    while reading everything the desktop sends, first with no change, then with the layout grown to
//    about 1.1 MiB (icons on its buttons) and changed twice a second: the press's p99 from the
//    phone's send to the action's dispatch in each, and their ratio, and of it the part from the
//    press in the server's socket to the session's read and from that read to the dispatch;
//  * with presses=0: N idle phones, the server's CPU and wake-ups per second (nothing but the
//    phones' silence to serve).
// Usage: bench_link [phones=50] [presses=1000]
#include <sodium.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../tests/support/fake_app.hpp"
#include "../tests/support/inert_desktop.hpp"
#include "../tests/support/memory_connection.hpp"
#include "link/framing.hpp"
#include "link/noise_session.hpp"
#include "link/session.hpp"
#include "link/state.hpp"
#include "link/ws_server.hpp"
#include "storage/identity.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"
#include "util/encoding.hpp"
#include "util/heap.hpp"
#include "util/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace phone_link;

constexpr int kMaxPhones = 512;
constexpr int kFanButtons = 512;
constexpr auto kPressTimeout = std::chrono::seconds(10);
// Presses while layouts push: the phones that press, the rate of all their presses, how many each
// phone makes per run and how often the layout changes.
constexpr int kPacedPhones = 64;
constexpr int kPacedRate = 1000;
constexpr int kPacedPresses = 2048;
constexpr int kPacedTotal = 6000;
constexpr auto kChangeEvery = std::chrono::milliseconds(500);
// The fan-out's buttons get icons of this size for the pushes: about 1.1 MiB of layout in all.
constexpr std::size_t kGrownIconBytes = 1950;
constexpr std::uint64_t kNotPaced = ~std::uint64_t{0};

// Shared between the driver and the server child (mapped before the fork).
struct Shared {
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::uint16_t> floor_port{0};
  std::atomic<std::uint64_t> floor_counts[kMaxPhones];  // per floor connection, in the order accepted
  std::array<std::uint8_t, 32> floor_key{};
  std::atomic<std::uint64_t> presses[kMaxPhones];
  std::atomic<std::int64_t> dispatched_ns[kMaxPhones];
  std::atomic<std::int64_t> signalled_ns{0};  // when the fan-out's change was signalled
  // Presses while layouts push: the count of a phone's presses before its paced run (kNotPaced: no
  // run), and the dispatch time of each press of the run.
  std::atomic<std::uint64_t> paced_base[kPacedPhones];
  std::atomic<std::int64_t> paced_ns[kPacedPhones][kPacedPresses];
  std::atomic<std::int64_t> paced_read_ns[kPacedPhones][kPacedPresses];  // when the session read the press
};
Shared* shared = nullptr;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The action of every bench button: its value is the phone index.
class CountingAction : public actions::Action {
 public:
  std::string_view kind() const override { return "bench"; }
  asio::awaitable<actions::ExecResult> execute(const actions::Executor& ex, std::string_view value) const override {
    int i = std::stoi(std::string(value));
    const auto at = now_ns();
    shared->dispatched_ns[i].store(at, std::memory_order_relaxed);
    // One press of a phone runs at a time: the count is this phone's own.
    const auto n = shared->presses[i].load(std::memory_order_relaxed);
    if (i < kPacedPhones) {
      const auto base = shared->paced_base[i].load(std::memory_order_relaxed);
      if (base != kNotPaced && n >= base && n - base < std::uint64_t{kPacedPresses}) {
        shared->paced_ns[i][n - base].store(at, std::memory_order_relaxed);
        const auto read = std::chrono::duration_cast<std::chrono::nanoseconds>(ex.press_time().time_since_epoch());
        shared->paced_read_ns[i][n - base].store(read.count(), std::memory_order_relaxed);
      }
    }
    shared->presses[i].fetch_add(1, std::memory_order_release);
    co_return actions::ExecResult{};
  }
};

using testing_support::NoKeyboard;
using testing_support::NoLauncher;

struct Keys {
  Key32 desktop_priv{}, desktop_pub{};
  std::vector<Key32> phone_priv, phone_pub;
};

std::string hex(const Key32& k) {
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// --- the server child ----------------------------------------------------------------------

// A button as layouts carry them: label, sub label, an icon string, a hotkey value. The layout is
// full: 8 pages of an 8 x 8 grid.
std::string fan_page(int n) { return "fan-page-" + std::to_string(n); }
storage::ButtonDef fan_button(const std::string& first_page, int k) {
  storage::ButtonDef b;
  b.id = "fan-" + std::to_string(k) + "-3f2a9c1e-7d4b-4e8a-9b1c-2f6d8e0a4c5b";
  b.page_id = k < 64 ? first_page : fan_page(k / 64);
  b.position = k % 64;
  b.label = "Button " + std::to_string(k);
  if (k % 3 == 0) b.sub_label = "sub label";
  if (k % 2) b.icon = "phosphor:play-circle|#ff8800";
  b.action_type = "hotkey";
  b.action_value = "{\"keys\":[\"ctrl\",\"shift\",\"" + std::to_string(k % 10) + "\"]}";
  b.show_label = k % 2 == 0;
  return b;
}

[[noreturn]] void serve(const Keys& keys, int phones, const std::filesystem::path& db, int fanout_fd) {
  util::tune_heap();  // the program's heap
  auto pool = storage::sync::open_database(db);
  if (!pool) {
    std::fprintf(stderr, "open database: %s\n", pool.error().text().c_str());
    _exit(1);
  }
  if (!storage::sync::write_grid_size(*pool, {8, 8})) _exit(1);
  auto key = storage::sync::current_layout_key(*pool).value();
  auto page = storage::sync::ensure_first_page(*pool, key).value();
  for (int n = 1; n < kFanButtons / 64; ++n) {
    auto r = pool->with_connection([&](storage::sql::Connection& c) {
      c.execute("INSERT INTO pages (id, layout_key, name, position) VALUES (?, ?, ?, ?)", fan_page(n), key,
                std::to_string(n + 1), n);
    });
    if (!r) _exit(1);
  }
  for (int i = 0; i < phones; ++i) {
    auto pk = hex(keys.phone_pub[i]);
    auto r = pool->with_connection([&](storage::sql::Connection& c) {
      c.execute("INSERT INTO devices (pubkey, name, paired_at) VALUES (?, ?, 0)", pk, "bench");
    });
    storage::ButtonDef b;
    b.id = "bench-" + std::to_string(i);
    b.page_id = page;
    b.position = 100 + i;
    b.label = b.id;
    b.action_type = "bench";
    b.action_value = std::to_string(i);
    if (!r || !storage::sync::upsert_button_row(*pool, key, b)) _exit(1);
  }
  for (int k = 0; k < kFanButtons; ++k)
    if (!storage::sync::upsert_button_row(*pool, key, fan_button(page, k))) _exit(1);
  static CountingAction counting;
  auto app = std::make_shared<testing_support::QuietApp>();
  static NoKeyboard keyboard;
  static NoLauncher launcher;
  actions::Executor executor(actions::Desktop{*app, keyboard, launcher}, {&counting});
  auto state = std::make_shared<WsServerState>(
      *pool, executor, app, std::vector<std::uint8_t>(keys.desktop_priv.begin(), keys.desktop_priv.end()),
      hex(keys.desktop_pub));
  state->notifications_enabled().store(false);
  util::Runtime rt(2, 1);
  ListenAddress addr{"127.0.0.1", 0};
  ServerHooks hooks{nullptr, [](std::uint16_t p) { shared->port.store(p); }};
  auto run = [&]() -> asio::awaitable<void> { co_await run_ws_server(state, rt.connections(), addr, hooks); };
  asio::co_spawn(rt.io(), run(), asio::detached);
  // Each byte on the pipe is one layout change announced to every session, as the program makes one:
  // a button is written, then the change is signalled, so the pushes read the layout afresh. A 'g'
  // first gives every button of the fan-out an icon.
  bool grown = false;
  for (char c; read(fanout_fd, &c, 1) == 1;) {
    if (c == 'g' && !grown) {
      grown = true;
      for (int k = 0; k < kFanButtons; ++k) {
        auto b = fan_button(page, k);
        b.icon = "data:image/png;base64," + std::string(kGrownIconBytes, static_cast<char>('A' + k % 26));
        if (!storage::sync::upsert_button_row(*pool, key, b)) _exit(1);
      }
    }
    auto b = fan_button(page, 0);
    if (grown) b.icon = "data:image/png;base64," + std::string(kGrownIconBytes, 'A');
    b.label += " " + std::to_string(now_ns());
    if (!storage::sync::upsert_button_row(*pool, key, b)) _exit(1);
    shared->signalled_ns.store(now_ns());
    state->layout_changed_tx().send(LayoutChanged{});
  }
  for (;;) pause();
}

// CPU time of every thread of a process, in nanoseconds.
std::int64_t cpu_ns(pid_t pid) {
  std::int64_t total = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "schedstat");
    std::int64_t run = 0;
    in >> run;
    total += run;
  }
  return total;
}

// Context switches of every thread of a process: how often its threads went to sleep and woke.
std::int64_t wakeups(pid_t pid) {
  std::int64_t total = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atoll(line.c_str() + line.find(':') + 1);
  }
  return total;
}

// --- the floor: the same work as the program's, in a plain WebSocket server ----------------

// The press's nonce as a Noise transport's n-th message has it: four zero bytes, n little-endian.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t n) {
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

[[noreturn]] void serve_floor() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  shared->floor_port.store(acceptor.local_endpoint().port());
  for (int index = 0;; index = (index + 1) % kMaxPhones) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::thread([s = std::move(socket), index]() mutable {
      try {
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept();
        beast::flat_buffer b;
        std::vector<std::uint8_t> pt(4096);
        for (std::uint64_t n = 0;; ++n) {
          ws.read(b);
          std::string_view text(static_cast<const char*>(b.data().data()), b.size());
          auto parsed = parse_client_message(text);
          auto* frame = parsed ? std::get_if<NoiseFrame>(&*parsed) : nullptr;
          if (!frame) return;
          auto raw = base64_decode(frame->data);
          unsigned long long pt_len = 0;
          if (!raw || raw->size() > pt.size() + 16) return;
          auto nonce = nonce_of(n);
          if (crypto_aead_chacha20poly1305_ietf_decrypt(pt.data(), &pt_len, nullptr, raw->data(), raw->size(), nullptr,
                                                        0, nonce.data(), shared->floor_key.data()) != 0)
            return;
          auto press = parse_client_message(std::string_view(reinterpret_cast<const char*>(pt.data()), pt_len));
          if (!press || !std::holds_alternative<ButtonPress>(*press)) return;
          shared->floor_counts[index].fetch_add(1, std::memory_order_release);
          b.consume(b.size());
        }
      } catch (...) {
      }
    }).detach();
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// --- a phone on a real WebSocket -----------------------------------------------------------

std::string field(const std::string& json, const std::string& key) {
  auto k = "\"" + key + "\":\"";
  auto at = json.find(k);
  if (at == std::string::npos) return {};
  at += k.size();
  return json.substr(at, json.find('"', at) - at);
}

class Phone {
 public:
  // On an io_context of its own: the presses while layouts push run each phone on a thread of its own.
  Phone(const Keys& keys, int index)
      : io_(std::make_unique<asio::io_context>(1)), ws_(*io_), keys_(keys), index_(index) {}
  asio::io_context& io() { return *io_; }

  bool connect(std::uint16_t port) {
    tcp::resolver resolver(ws_.get_executor());
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
    auto pub = hex(keys_.phone_pub[index_]);
    send(R"({"type":"auth.reconnect","id":"r","pubkey":")" + pub + "\"}");
    if (recv().find("auth.ok") == std::string::npos) return false;
    auto hs = NoiseHandshake::make(NoiseRole::initiator, keys_.phone_priv[index_], keys_.desktop_pub);
    if (!hs) return false;
    std::array<std::uint8_t, 128> m{}, p{};
    auto n = hs->write_message({}, m);
    send(R"({"type":"noise.init","id":"n","data":")" + base64_encode(ByteView(m.data(), *n)) + "\"}");
    auto resp = base64_decode(field(recv(), "data"));
    if (!resp || !hs->read_message(*resp, p)) return false;
    auto t = hs->into_transport();
    if (!t) return false;
    transport_.emplace(std::move(*t));
    return true;
  }

  std::string press_text() const {
    return R"({"type":"button.press","id":"b","buttonId":"bench-)" + std::to_string(index_) + "\"}";
  }

  // The envelope of the phone's next press.
  std::string sealed_press() {
    std::string inner = press_text();
    std::vector<std::uint8_t> ct(inner.size() + 16);
    auto n = transport_->write_message(ByteView(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()), ct);
    return R"({"type":"noise.frame","id":"","data":")" + base64_encode(ByteView(ct.data(), *n)) + "\"}";
  }
  websocket::stream<tcp::socket>& stream() { return ws_; }
  int index() const { return index_; }

  // Sends one press and waits until the desktop's action has run; the latency in nanoseconds, or -1.
  std::int64_t press(std::uint64_t nth) {
    std::string env = sealed_press();
    auto t0 = now_ns();
    send(env);
    auto deadline = Clock::now() + kPressTimeout;
    while (shared->presses[index_].load(std::memory_order_acquire) < nth) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::yield();
    }
    return shared->dispatched_ns[index_].load(std::memory_order_relaxed) - t0;
  }

  // Reads envelopes until the last one of a large message (a layout, not an OBS state) has come;
  // its arrival time. The frames are not opened: only their arrival is timed, read into a buffer the
  // phone made and touched beforehand (see prepare_reads).
  std::int64_t await_large_message() {
    std::size_t bytes = 0;
    for (;;) {
      in_.clear();
      ws_.read(in_);
      std::string_view text(static_cast<const char*>(in_.data().data()), in_.size());
      bytes += text.size();
      if (text.ends_with(R"("more":true})")) continue;
      if (bytes > 16 * 1024) return now_ns();
      bytes = 0;
    }
  }

  // A phone's own first use of memory is no cost of the desktop's: the buffer that the pushed
  // envelopes are read into is mapped and written before the clock starts.
  void prepare_reads() {
    auto space = in_.prepare(2 * kChunkSize);
    std::memset(space.data(), 0, space.size());
  }

 private:
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  std::string recv() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }

  std::unique_ptr<asio::io_context> io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer in_;
  const Keys& keys_;
  int index_;
  std::optional<NoiseTransport> transport_;
};

// A phone of the floor: the same envelope as a phone's press, sealed with the floor's key, on a
// WebSocket of its own; it waits for its own count as a phone waits for its press.
class FloorPhone {
 public:
  FloorPhone(asio::io_context& io, std::string inner, int index) : ws_(io), inner_(std::move(inner)), index_(index) {}
  void connect() {
    tcp::resolver resolver(ws_.get_executor());
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(shared->floor_port.load())));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
  }
  // The latency in nanoseconds, or -1.
  std::int64_t press() {
    std::vector<std::uint8_t> ct(inner_.size() + 16);
    unsigned long long ct_len = 0;
    auto nonce = nonce_of(sent_);
    crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &ct_len, reinterpret_cast<const std::uint8_t*>(inner_.data()),
                                              inner_.size(), nullptr, 0, nullptr, nonce.data(),
                                              shared->floor_key.data());
    std::string env = R"({"type":"noise.frame","id":"","data":")" + base64_encode(ByteView(ct.data(), ct_len)) + "\"}";
    auto t0 = now_ns();
    ws_.text(true);
    ws_.write(asio::buffer(env));
    ++sent_;
    auto deadline = Clock::now() + kPressTimeout;
    while (shared->floor_counts[index_].load(std::memory_order_acquire) < sent_) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::yield();
    }
    return now_ns() - t0;
  }

 private:
  websocket::stream<tcp::socket> ws_;
  std::string inner_;
  int index_;
  std::uint64_t sent_ = 0;
};

// A phone pressing at its own pace while it reads everything the desktop sends, on its own thread:
// one read always pending, presses sent as their time comes.
class PacedPhone {
 public:
  explicit PacedPhone(Phone& phone) : phone_(phone), timer_(phone.io()) {}

  void start_reading() { read_next(); }
  // Messages of more than 16 KiB read so far (layouts), and the plain text of the last one.
  int large_messages() const { return large_.load(); }
  std::size_t last_large_bytes() const { return last_large_.load(); }

  // `count` presses, one every `period`, the first at `first`; each press's send time in `sent`.
  void press(Clock::time_point first, std::chrono::nanoseconds period, int count) {
    sent_.assign(count, 0);
    written_.assign(count, 0);
    next_ = 0;
    first_ = first;
    period_ = period;
    schedule();
  }
  const std::vector<std::int64_t>& sent() const { return sent_; }
  // When each press was in the kernel's hands, or 0 for one queued behind the phone's previous write.
  const std::vector<std::int64_t>& written() const { return written_; }
  bool done() const { return sent_done_.load(); }

 private:
  void read_next() {
    phone_.stream().async_read(in_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      account(std::string_view(static_cast<const char*>(in_.data().data()), in_.size()));
      in_.consume(in_.size());
      read_next();
    });
  }
  // The plain text an envelope carries, from its Base64 length: the message's size once joined.
  void account(std::string_view env) {
    constexpr std::string_view kData = R"("data":")";
    auto at = env.find(kData);
    if (at == std::string_view::npos) return;
    at += kData.size();
    auto b64 = env.substr(at, env.find('"', at) - at);
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    std::size_t sealed = b64.size() / 4 * 3 - pad;
    message_ += sealed > 16 ? sealed - 16 : 0;
    if (env.ends_with(R"("more":true})")) return;
    if (message_ > 16 * 1024) {
      last_large_.store(message_);
      large_.fetch_add(1);
    }
    message_ = 0;
  }
  void schedule() {
    if (next_ == sent_.size()) {
      sent_done_.store(true);
      return;
    }
    sent_done_.store(false);
    timer_.expires_at(first_ + period_ * next_);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      out_.push_back(phone_.sealed_press());
      sent_[next_] = now_ns();
      // A write with none before it goes to the socket before its initiation returns.
      const bool first = !writing_;
      if (first) write_next();
      written_[next_++] = first ? now_ns() : 0;
      schedule();
    });
  }
  void write_next() {
    writing_ = true;
    phone_.stream().text(true);
    phone_.stream().async_write(asio::buffer(out_.front()), [this](beast::error_code ec, std::size_t) {
      out_.pop_front();
      writing_ = false;
      if (!ec && !out_.empty()) write_next();
    });
  }

  Phone& phone_;
  asio::steady_timer timer_;
  beast::flat_buffer in_;
  std::size_t message_ = 0;
  std::atomic<int> large_{0};
  std::atomic<std::size_t> last_large_{0};
  std::deque<std::string> out_;
  bool writing_ = false;
  std::vector<std::int64_t> sent_, written_;
  std::size_t next_ = 0;
  std::atomic<bool> sent_done_{false};
  Clock::time_point first_;
  std::chrono::nanoseconds period_{};
};

struct Percentiles {
  double p50_ms, p99_ms;
  std::size_t count;
};
Percentiles percentiles(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * (v.size() - 1))] / 1e6; };
  return {at(0.50), at(0.99), v.size()};
}

// --- the handshake cost --------------------------------------------------------------------

using testing_support::MemoryConnection;

void bench_handshake(const Keys& keys) {
  constexpr int kRounds = 2000;
  asio::io_context io;
  auto app = std::make_shared<testing_support::QuietApp>();
  NoKeyboard keyboard;
  NoLauncher launcher;
  actions::Executor executor(actions::Desktop{*app, keyboard, launcher}, {});
  WsServerState state(storage::Pool{}, executor, app,
                      std::vector<std::uint8_t>(keys.desktop_priv.begin(), keys.desktop_priv.end()),
                      hex(keys.desktop_pub));
  auto phone_hex = hex(keys.phone_pub[0]);

  // Prepared messages 1, so only the desktop's side is timed.
  std::vector<std::string> inits;
  for (int i = 0; i < kRounds; ++i) {
    auto hs = NoiseHandshake::make(NoiseRole::initiator, keys.phone_priv[0], keys.desktop_pub);
    std::array<std::uint8_t, 64> m{};
    auto n = hs->write_message({}, m);
    inits.push_back(R"({"type":"noise.init","id":"n","data":")" + base64_encode(ByteView(m.data(), *n)) + "\"}");
  }
  std::int64_t desktop_ns = 0;
  int ok = 0;
  for (auto& text : inits) {
    auto conn = std::make_shared<MemoryConnection>(io.get_executor());
    conn->push_text(text);
    conn->finish();
    auto t0 = now_ns();
    auto work = [&]() -> asio::awaitable<bool> {
      auto t = co_await phase2_noise(*conn, phone_hex, state);
      co_return t.has_value();
    };
    auto f = asio::co_spawn(io, work(), asio::use_future);
    io.restart();
    io.run();
    desktop_ns += now_ns() - t0;
    ok += f.get() ? 1 : 0;
  }

  // The X25519 work the responder cannot avoid: es, ss, ee, se and its ephemeral public key.
  Key32 a{}, b{}, out{};
  randombytes_buf(a.data(), 32);
  b = x25519_public(a);
  auto t0 = now_ns();
  for (int i = 0; i < kRounds; ++i) {
    for (int k = 0; k < 4; ++k) {
      if (crypto_scalarmult_curve25519(out.data(), a.data(), b.data()) != 0) return;
      a[0] ^= out[0];
    }
    crypto_scalarmult_curve25519_base(out.data(), a.data());
  }
  auto x_ns = now_ns() - t0;
  double hs_us = desktop_ns / 1e3 / kRounds, x_us = x_ns / 1e3 / kRounds;
  std::printf("handshake: desktop phase2_noise %.1f us, 5 x X25519 %.1f us, ratio %.2f (target <= 1.5); %d/%d ok\n",
              hs_us, x_us, hs_us / x_us, ok, kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  int phones = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, kMaxPhones) : 50;
  int presses = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000;
  if (sodium_init() < 0) return 1;

  Keys keys;
  randombytes_buf(keys.desktop_priv.data(), 32);
  keys.desktop_pub = x25519_public(keys.desktop_priv);
  for (int i = 0; i < phones; ++i) {
    Key32 k{};
    randombytes_buf(k.data(), 32);
    keys.phone_priv.push_back(k);
    keys.phone_pub.push_back(x25519_public(k));
  }

  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 1;
  shared = new (mem) Shared();
  for (auto& b : shared->paced_base) b.store(kNotPaced);
  auto dir = std::filesystem::temp_directory_path() / ("bench_link_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  int fan[2];
  if (pipe(fan) != 0) return 1;
  // The server and the echo each run in a session of their own, as the program does on a desktop:
  // in the driver's session the kernel's per-session scheduling group would share its CPU with
  // the 50 phone threads spinning for their answers, and starve it behind the machine's other load.
  // Out of the driver's session, they still end with it.
  auto own_session = [] {
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
  };
  pid_t child = fork();
  if (child == 0) {
    own_session();
    close(fan[1]);
    serve(keys, phones, dir / "vorpane.db", fan[0]);
  }
  close(fan[0]);
  randombytes_buf(shared->floor_key.data(), shared->floor_key.size());
  pid_t floor_pid = fork();
  if (floor_pid == 0) {
    own_session();
    serve_floor();
  }
  auto stop = [&] {
    kill(child, SIGTERM);
    kill(floor_pid, SIGTERM);
    waitpid(child, nullptr, 0);
    waitpid(floor_pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  };
  // Long enough for a server under valgrind to lay out its database.
  for (int i = 0; i < 6000 && (shared->port.load() == 0 || shared->floor_port.load() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::uint16_t port = shared->port.load();
  if (port == 0) {
    std::fprintf(stderr, "server did not start\n");
    stop();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss0 = rss_kib(child);

  asio::io_context io;
  std::vector<std::unique_ptr<Phone>> all;
  for (int i = 0; i < phones; ++i) {
    all.push_back(std::make_unique<Phone>(keys, i));
    if (!all.back()->connect(port)) {
      std::fprintf(stderr, "phone %d could not connect\n", i);
      stop();
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // first OBS ticks, settled buffers
  long rss1 = rss_kib(child);
  std::printf("memory: server RSS %ld KiB idle, %ld KiB with %d phones: %.1f KiB per phone (target < 64)\n", rss0, rss1,
              phones, double(rss1 - rss0) / phones);

  if (presses == 0) {  // idle phones only
    constexpr int kIdleSeconds = 10;
    auto c0 = cpu_ns(child);
    auto w0 = wakeups(child);
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    auto c1 = cpu_ns(child);
    auto w1 = wakeups(child);
    std::printf("idle, %d phones: server CPU %.3f %% of one core, %.1f wake-ups per second over %d s\n", phones,
                (c1 - c0) / 1e7 / kIdleSeconds, double(w1 - w0) / kIdleSeconds, kIdleSeconds);
    all.clear();
    stop();
    return 0;
  }

  // One phone pressing alone, with the server's CPU per press.
  std::vector<std::int64_t> solo;
  auto cpu0 = cpu_ns(child);
  for (int k = 1; k <= presses; ++k) solo.push_back(all[0]->press(k));
  double press_us = (cpu_ns(child) - cpu0) / 1e3 / presses;
  std::uint64_t base0 = shared->presses[0].load();
  auto p1 = percentiles(solo);
  std::printf("press, 1 phone: p50 %.3f ms, p99 %.3f ms over %zu presses (send to dispatch, loopback included)\n",
              p1.p50_ms, p1.p99_ms, p1.count);
  // The floor: the same envelopes to a server doing the same work, timed and counted alike; its
  // connection 0 is the one phone's, 1 to N the N phones' (connected in that order).
  std::vector<std::unique_ptr<FloorPhone>> floor_phones;
  for (int i = 0; i <= phones; ++i) {
    floor_phones.push_back(std::make_unique<FloorPhone>(io, all[std::max(0, i - 1)]->press_text(), i));
    floor_phones.back()->connect();
  }
  {
    std::vector<std::int64_t> floor_lat;
    auto f0 = cpu_ns(floor_pid);
    for (int k = 0; k < presses; ++k) floor_lat.push_back(floor_phones[0]->press());
    double floor_us = (cpu_ns(floor_pid) - f0) / 1e3 / presses;
    auto pf = percentiles(floor_lat);
    std::printf(
        "press CPU, 1 phone: server %.2f us per press, floor %.2f us (a plain WebSocket server receiving the same "
        "envelope, parsing it, opening it with one AEAD and parsing the press, in one process): %.2fx (target <= 1)\n",
        press_us, floor_us, press_us / floor_us);
    std::printf(
        "press latency, 1 phone: p50 %.3f ms beside the floor's %.3f ms (p99 %.3f beside %.3f), send to count\n",
        p1.p50_ms, pf.p50_ms, p1.p99_ms, pf.p99_ms);
  }

  // Every phone pressing at once, then every floor phone.
  std::vector<std::vector<std::int64_t>> lat(phones);
  std::vector<std::thread> threads;
  auto server0 = cpu_ns(child);
  auto started = Clock::now();
  for (int i = 0; i < phones; ++i) {
    threads.emplace_back([&, i] {
      std::uint64_t base = i == 0 ? base0 : 0;
      for (int k = 1; k <= presses; ++k) lat[i].push_back(all[i]->press(base + k));
    });
  }
  for (auto& t : threads) t.join();
  auto secs = std::chrono::duration<double>(Clock::now() - started).count();
  double many_us = (cpu_ns(child) - server0) / 1e3 / (double(phones) * presses);
  {
    std::vector<std::thread> floor_threads;
    std::atomic<long> floor_lost{0};
    auto f0 = cpu_ns(floor_pid);
    for (int i = 1; i <= phones; ++i)
      floor_threads.emplace_back([&, i] {
        for (int k = 0; k < presses; ++k)
          if (floor_phones[i]->press() < 0) ++floor_lost;
      });
    for (auto& t : floor_threads) t.join();
    double floor_us = (cpu_ns(floor_pid) - f0) / 1e3 / (double(phones) * presses);
    std::printf("press CPU, %d phones: server %.2f us per press, floor %.2f us: %.2fx (target <= 1)%s\n", phones,
                many_us, floor_us, many_us / floor_us, floor_lost ? " (floor presses lost)" : "");
  }
  floor_phones.clear();
  std::vector<std::int64_t> merged;
  long lost = 0;
  for (int i = 0; i < phones; ++i) {
    for (auto v : lat[i]) (v < 0 ? (void)++lost : merged.push_back(v));
  }
  std::uint64_t total = 0;
  for (int i = 0; i < phones; ++i) total += shared->presses[i].load();
  auto pn = percentiles(merged);
  std::printf("press, %d phones: p50 %.3f ms, p99 %.3f ms over %zu presses in %.2f s\n", phones, pn.p50_ms, pn.p99_ms,
              pn.count, secs);
  std::printf("delivery: %llu of %llu presses dispatched, %ld timed out\n", (unsigned long long)total,
              (unsigned long long)(phones * presses + presses), lost);

  // A 512-button layout to every phone at once.
  {
    std::vector<std::int64_t> arrived(phones);
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    for (int i = 0; i < phones; ++i)
      readers.emplace_back([&, i] {
        all[i]->prepare_reads();
        ready.fetch_add(1);
        arrived[i] = all[i]->await_large_message();
      });
    while (ready.load() < phones) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto c0 = cpu_ns(child);
    if (write(fan[1], "x", 1) != 1) return 1;
    for (auto& t : readers) t.join();
    // Timed from the signal: the write before it waits on the disk, as any write does.
    const auto t0 = shared->signalled_ns.load();
    double fan_cpu_ms = (cpu_ns(child) - c0) / 1e6;
    std::sort(arrived.begin(), arrived.end());
    std::printf(
        "fan-out: a %d-button layout.full to %d phones: first %.2f ms, median %.2f ms, last %.2f ms (target last < "
        "10); server CPU %.2f ms, %.3f ms a phone\n",
        kFanButtons, phones, (arrived.front() - t0) / 1e6, (arrived[phones / 2] - t0) / 1e6,
        (arrived.back() - t0) / 1e6, fan_cpu_ms, fan_cpu_ms / phones);
  }

  // Presses while layouts push, first with no change, then with the grown layout changing.
  {
    const int paced = std::min(phones, kPacedPhones);
    const int each = std::clamp(kPacedTotal / paced, 1, kPacedPresses);
    const auto period = std::chrono::nanoseconds(std::int64_t{1'000'000'000} * paced / kPacedRate);
    std::vector<std::unique_ptr<PacedPhone>> pacers;
    std::vector<std::thread> pumps;
    for (int i = 0; i < paced; ++i) {
      pacers.push_back(std::make_unique<PacedPhone>(*all[i]));
      pacers.back()->start_reading();
      pumps.emplace_back([&io = all[i]->io()] {
        auto work = asio::make_work_guard(io);
        io.run();
      });
    }
    // Bounded: a press or a push that never comes ends the run with an error.
    auto wait_for = [&](auto done) {
      for (auto deadline = Clock::now() + 6 * kPressTimeout; !done();) {
        if (Clock::now() > deadline) {
          std::fprintf(stderr, "presses while layouts push: timed out\n");
          _exit(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    // The grown layout reaches every phone before the first run.
    std::vector<int> seen(paced);
    for (int i = 0; i < paced; ++i) seen[i] = pacers[i]->large_messages();
    if (write(fan[1], "g", 1) != 1) return 1;
    wait_for([&] {
      for (int i = 0; i < paced; ++i)
        if (pacers[i]->large_messages() == seen[i]) return false;
      return true;
    });
    const std::size_t layout_bytes = pacers[0]->last_large_bytes();
    auto run = [&](bool changing) {
      std::vector<std::uint64_t> base(paced);
      for (int i = 0; i < paced; ++i) {
        base[i] = shared->presses[i].load();
        shared->paced_base[i].store(base[i]);
      }
      const int changes0 = pacers[0]->large_messages();
      const auto c0 = cpu_ns(child);
      const auto start = Clock::now() + std::chrono::milliseconds(20);
      for (int i = 0; i < paced; ++i)
        asio::post(all[i]->io(), [&, i] { pacers[i]->press(start + period * i / paced, period, each); });
      std::atomic<bool> pressing{true};
      std::thread changer([&] {
        if (!changing) return;
        for (auto at = start; pressing.load(); at += kChangeEvery) {
          std::this_thread::sleep_until(at);
          if (pressing.load() && write(fan[1], "x", 1) != 1) return;
        }
      });
      wait_for([&] {
        for (int i = 0; i < paced; ++i)
          if (shared->presses[i].load() < base[i] + each) return false;
        return true;
      });
      pressing = false;
      changer.join();
      wait_for([&] {
        for (auto& p : pacers)
          if (!p->done()) return false;
        return true;
      });
      const double cpu_ms = (cpu_ns(child) - c0) / 1e6;
      std::vector<std::int64_t> lat, handled, waited;
      for (int i = 0; i < paced; ++i) {
        shared->paced_base[i].store(kNotPaced);
        const auto& sent = pacers[i]->sent();
        for (int k = 0; k < each; ++k) {
          lat.push_back(shared->paced_ns[i][k].load() - sent[k]);
          handled.push_back(shared->paced_ns[i][k].load() - shared->paced_read_ns[i][k].load());
          if (const auto w = pacers[i]->written()[k]) waited.push_back(shared->paced_read_ns[i][k].load() - w);
        }
      }
      return std::tuple{percentiles(std::move(lat)), percentiles(std::move(handled)), percentiles(std::move(waited)),
                        pacers[0]->large_messages() - changes0, cpu_ms};
    };
    auto [still, still_handled, still_waited, still_pushes, still_cpu] = run(false);
    auto [moving, moving_handled, moving_waited, pushes, moving_cpu] = run(true);
    std::printf(
        "press while layouts push, %d phones at %d presses/s in all, %d presses each: no change p50 %.3f ms, p99 "
        "%.3f ms (server CPU %.0f ms); a %.2f MiB layout.full pushed to every phone %d times, every %lld ms: p50 %.3f "
        "ms, p99 %.3f ms (server CPU %.0f ms): p99 %.2fx the no-change p99 (target <= 2)%s\n",
        paced, kPacedRate, each, still.p50_ms, still.p99_ms, still_cpu, layout_bytes / 1048576.0, pushes,
        static_cast<long long>(kChangeEvery.count()), moving.p50_ms, moving.p99_ms, moving_cpu,
        moving.p99_ms / still.p99_ms, still_pushes ? " (a push in the no-change run)" : "");
    std::printf(
        "  of which from the session's read of the press to its dispatch: p99 %.3f ms with no change, %.3f ms "
        "while layouts push\n",
        still_handled.p99_ms, moving_handled.p99_ms);
    std::printf(
        "  of which from the press in the server's socket to the session's read: p99 %.3f ms with no change, %.3f ms "
        "while layouts push\n",
        still_waited.p99_ms, moving_waited.p99_ms);
    for (int i = 0; i < paced; ++i) all[i]->io().stop();
    for (auto& t : pumps) t.join();
  }

  all.clear();
  stop();
  bench_handshake(keys);
  return lost == 0 && total == std::uint64_t(phones * presses + presses) ? 0 : 2;
}
