#include "link/framing.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "base/async_lock.hpp"
#include "json/writer.hpp"
#include "util/encoding.hpp"
#include "util/io_pool.hpp"
#include "util/runtime.hpp"

namespace phone_link {

namespace {
std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
}  // namespace

std::string base64_encode(ByteView bytes) { return util::to_base64(as_text(bytes)); }

util::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fmt::format("invalid length {}: not a multiple of 4", text.size());
  return util::from_base64(text);
}

util::Result<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  auto bytes = util::from_hex(hex);
  if (!bytes) return bytes.error();
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

boost::asio::awaitable<WsResult<void>> send_ws_text(WsConnection& conn, ServerMessage message) {
  co_return co_await conn.write_text(write_server_message(message));
}

namespace {

// The message's text as pieces of at most kChunkSize bytes, read across its parts: a piece that lies
// in one part is a view of it, only one that spans parts is copied (into `staged`).
class Pieces {
 public:
  explicit Pieces(const std::vector<std::string_view>& parts) : parts_(parts) {}
  std::string_view next(std::size_t want, std::string& staged) {
    skip_empty();
    if (part_ < parts_.size() && parts_[part_].size() - at_ >= want) {
      auto piece = parts_[part_].substr(at_, want);
      at_ += want;
      return piece;
    }
    staged.clear();
    while (staged.size() < want && part_ < parts_.size()) {
      auto take = std::min(want - staged.size(), parts_[part_].size() - at_);
      staged.append(parts_[part_].substr(at_, take));
      at_ += take;
      skip_empty();
    }
    return staged;
  }

 private:
  void skip_empty() {
    while (part_ < parts_.size() && at_ == parts_[part_].size()) {
      ++part_;
      at_ = 0;
    }
  }
  const std::vector<std::string_view>& parts_;
  std::size_t part_ = 0, at_ = 0;
};

// The ciphertext and a staged piece live only from the sealing to the Base64 text, with no wait in
// between: one of each per thread serves every session, so a push to many phones maps no fresh
// pages for them.
struct Scratch {
  std::string staged;
  std::vector<std::uint8_t> sealed = std::vector<std::uint8_t>(kChunkSize + 64);
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Sessions on one connection thread take turns at sending a message of several pieces: the turn is
// the thread's one base::AsyncMutex. Every session is woken by a push at once, and each write's
// completion queues behind the others: without turns, every phone got its first piece before any got
// its last, and the first phone had the whole message only when the last one did. A session whose
// write has to wait for its socket gives its turn away, so a slow phone holds up no other.
// One sender's hold on its thread's turn, for as long as its writes complete at once. After each
// write starts, a check goes round the thread's queue a few times. A write the socket takes at once
// completes within them: each of its steps is queued as the one before ends (a frame goes to the
// socket in steps of at most 64 KiB), ahead of the check's next round. A write still pending after
// the last round waits for its socket, and the turn goes to the next sender. A round the queue has
// nothing else for costs next to nothing.
struct TurnHold {
  static constexpr int kRounds = 8;

  // The thread's turn outlives the thread: a sender's frame may be destroyed after the thread ended
  // (at shutdown, with the frames still queued), and its guard then releases the turn. Declared
  // before the guard, so it goes after it.
  std::shared_ptr<base::AsyncMutex> turns;
  base::AsyncRwLock::Guard turn;
  std::atomic<bool> held{false};
  std::atomic<std::size_t> written{0};

  void give_up() {
    if (held.exchange(false)) turn.release();
  }
  static void watch(boost::asio::any_io_executor ex, std::size_t write, std::shared_ptr<TurnHold> self,
                    int rounds = kRounds) {
    boost::asio::post(ex, [ex, write, self = std::move(self), rounds]() mutable {
      if (self->written.load() > write || !self->held.load()) return;
      if (rounds > 1) return watch(std::move(ex), write, std::move(self), rounds - 1);
      self->give_up();
    });
  }
};

const std::shared_ptr<base::AsyncMutex>& turns() {
  thread_local const auto t = std::make_shared<base::AsyncMutex>();
  return t;
}

// One piece sealed into its `noise.frame` envelope.
WsResult<std::string> seal_piece(NoiseTransport& transport, Pieces& pieces, std::size_t i, std::size_t n,
                                 std::size_t total) {
  Scratch& s = scratch();
  auto piece = pieces.next(std::min(kChunkSize, total - i * kChunkSize), s.staged);
  auto plain = ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  auto ct = transport.write_message(plain, s.sealed);
  if (!ct) {
    return WsError::noise(fmt::format("send_secure.write_message(plain_len={}, buf_len={}, chunk={}/{}) failed: {}",
                                      piece.size(), s.sealed.size(), i + 1, n, ct.error()));
  }
  // The envelope is fixed apart from the Base64 text, which needs no escaping. The bytes are
  // ciphertext: the fast encoder is safe for them.
  std::string env;
  env.reserve(56 + (*ct + 2) / 3 * 4);
  env += R"({"type":"noise.frame","id":"","data":")";
  util::append_base64_public(env, as_text(ByteView(s.sealed.data(), *ct)));
  env += i + 1 < n ? R"(","more":true})" : R"("})";
  return env;
}

// Pieces sealed at a time on a connection pool's helpers: a hop for every few, not for each.
constexpr std::size_t kSealedAtOnce = 4;

}  // namespace

boost::asio::awaitable<WsResult<void>> send_secure_parts(WsConnection& conn, NoiseTransport& transport,
                                                         std::vector<std::string_view> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  std::size_t n = total == 0 ? 1 : (total + kChunkSize - 1) / kChunkSize;
  std::shared_ptr<TurnHold> hold;
  if (n > 1) {
    hold = std::make_shared<TurnHold>();
    // Kept only once granted: a sender waiting in the turn's queue is owned by it, and would keep it.
    std::weak_ptr<base::AsyncMutex> thread_turns = turns();
    auto take = turns()->lock();
    hold->turn = co_await std::move(take);
    hold->turns = thread_turns.lock();
    hold->held = true;
  }
  // Given up on every way out, the error returns included.
  struct Release {
    std::shared_ptr<TurnHold> hold;
    ~Release() {
      if (hold) hold->give_up();
    }
  } release{hold};
  // A message of several pieces is sealed on the helpers of the connection's pool, where there is
  // one: its thread reads the presses of every phone it serves meanwhile. Only this sender uses the
  // transport's sending half, and the session's reads use the other.
  auto* helpers = n > 1 ? util::IoPool::helpers_here() : nullptr;
  Pieces pieces(parts);
  std::vector<std::string> sealed;
  for (std::size_t i = 0; i < n; ++i) {
    std::string env;
    if (!helpers) {
      auto one = seal_piece(transport, pieces, i, n, total);
      if (!one) co_return one.error();
      env = std::move(*one);
    } else {
      if (i % kSealedAtOnce == 0) {
        std::size_t upto = std::min(n, i + kSealedAtOnce);
        auto seal = util::spawn_blocking(*helpers, [&transport, &pieces, i, upto, n, total] {
          std::vector<WsResult<std::string>> out;
          for (std::size_t k = i; k < upto && (out.empty() || out.back()); ++k)
            out.push_back(seal_piece(transport, pieces, k, n, total));
          return out;
        });
        auto batch = co_await std::move(seal);
        sealed.clear();
        for (auto& one : batch) {
          if (!one) co_return one.error();
          sealed.push_back(std::move(*one));
        }
      }
      env = std::move(sealed[i % kSealedAtOnce]);
    }
    if (hold && hold->held) TurnHold::watch(conn.executor(), i, hold);
    auto sent = co_await conn.write_text(std::move(env));
    if (hold) hold->written = i + 1;
    if (!sent) co_return sent.error();
  }
  co_return WsResult<void>{};
}

boost::asio::awaitable<WsResult<void>> send_secure_text(WsConnection& conn, NoiseTransport& transport,
                                                        std::string_view json_text) {
  std::vector<std::string_view> parts{json_text};
  co_return co_await send_secure_parts(conn, transport, std::move(parts));
}

boost::asio::awaitable<WsResult<void>> send_secure(WsConnection& conn, NoiseTransport& transport,
                                                   ServerMessage message) {
  // A shared layout is sealed from where its text lies: no copy of it per reply.
  if (auto* shared = std::get_if<SharedLayout>(&message)) {
    const std::string quoted = json::quote(shared->id);
    std::vector<std::string_view> parts{shared->head, quoted, shared->tail};
    co_return co_await send_secure_parts(conn, transport, std::move(parts));
  }
  co_return co_await send_secure_text(conn, transport, write_server_message(message));
}

namespace {

// The message joined so far, `size` bytes of `reassembly`: read once its last piece is in.
Intake joined(std::vector<std::uint8_t>& reassembly, std::size_t size, bool more) {
  reassembly.resize(size);
  if (reassembly.size() > kMaxReassembly) {
    return WsError::noise(fmt::format("noise.frame message exceeds {} bytes", kMaxReassembly));
  }
  if (more) return Incomplete{};
  auto message = parse_client_message(std::span<const std::uint8_t>(reassembly));
  if (!message) return WsError::serialize(message.error());
  reassembly.clear();
  if (reassembly.capacity() > kChunkSize * 4) reassembly.shrink_to_fit();
  return std::move(*message);
}

// An envelope exactly as phones write it, {"type":"noise.frame","id":"…","data":"…"} with an
// optional "more" last: its Base64 text and whether more follows, read where it lies. Only text the
// full reader takes with the same meaning qualifies (an id of plain characters, a Base64 alphabet);
// anything else is left to that reader and its errors.
struct PlainEnvelope {
  std::string_view data;
  bool more = false;
};

// Canonical padded Base64 into `out` (room for a quarter of the text times three), by table: the
// bytes are ciphertext, public on the wire, so a constant-time decoder's care buys nothing here. The
// bytes' count, or none for any text the strict decoder refuses (which then says why).
std::optional<std::size_t> decode_public_base64(std::string_view t, std::uint8_t* out) {
  static constexpr auto kValue = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
    return v;
  }();
  if (t.size() % 4 != 0) return std::nullopt;
  const std::size_t pad = t.ends_with("==") ? 2 : t.ends_with("=") ? 1 : 0;
  auto at = [&](std::size_t i) { return int(kValue[static_cast<unsigned char>(t[i])]); };
  std::size_t o = 0;
  for (std::size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    const int a = at(i), b = at(i + 1), c = last && pad == 2 ? 0 : at(i + 2), d = last && pad ? 0 : at(i + 3);
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t x = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    out[o++] = static_cast<std::uint8_t>(x >> 16);
    if (last && pad == 2) return (b & 0xF) ? std::nullopt : std::optional(o);
    out[o++] = static_cast<std::uint8_t>(x >> 8);
    if (last && pad == 1) return (c & 0x3) ? std::nullopt : std::optional(o);
    out[o++] = static_cast<std::uint8_t>(x);
  }
  return o;
}

std::optional<PlainEnvelope> plain_envelope(std::string_view t) {
  auto take = [&t](std::string_view lit) {
    if (!t.starts_with(lit)) return false;
    t.remove_prefix(lit.size());
    return true;
  };
  auto run = [&t](auto allowed) {
    std::size_t n = 0;
    while (n < t.size() && allowed(static_cast<unsigned char>(t[n]))) ++n;
    auto out = t.substr(0, n);
    t.remove_prefix(n);
    return out;
  };
  if (!take(R"({"type":"noise.frame","id":")")) return std::nullopt;
  run([](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!take(R"(","data":")")) return std::nullopt;
  PlainEnvelope e;
  e.data = run([](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
  if (!take(R"("})")) {
    e.more = take(R"(","more":true})");
    if (!e.more && !take(R"(","more":false})")) return std::nullopt;
  }
  if (!t.empty()) return std::nullopt;
  return e;
}

}  // namespace

Intake decrypt_client_msg(NoiseTransport& transport, std::string_view frame_text,
                          std::vector<std::uint8_t>& reassembly) {
  // The usual envelope is opened in place: its Base64 decoded and its ciphertext opened where the
  // message is joined, with no message, string or buffer made for it.
  if (auto e = plain_envelope(frame_text)) {
    const std::size_t old = reassembly.size();
    reassembly.resize(old + e->data.size() / 4 * 3);
    if (auto decoded = decode_public_base64(e->data, reassembly.data() + old)) {
      const std::size_t len = *decoded;
      auto ct = ByteView(reassembly.data() + old, len);
      auto n = transport.read_message(ct, MutableByteView(reassembly.data() + old, len));
      if (!n) {
        reassembly.resize(old);
        return WsError::noise(
            fmt::format("decrypt_client_msg.read_message(ct_len={}, buf_len={}) failed: {}", len, len, n.error()));
      }
      return joined(reassembly, old + *n, e->more);
    }
    reassembly.resize(old);  // not canonical Base64: the full reader says why
  }
  auto parsed = parse_client_message(frame_text);
  if (!parsed) return WsError::serialize(parsed.error());
  auto* frame = std::get_if<NoiseFrame>(&*parsed);
  if (!frame) return WsError::noise("expected noise.frame after handshake, got " + message_id(*parsed));
  auto ct = base64_decode(frame->data);
  if (!ct) return WsError::noise("base64 noise.frame: " + ct.error());
  std::size_t old = reassembly.size();
  reassembly.resize(old + ct->size());
  auto n = transport.read_message(*ct, MutableByteView(reassembly.data() + old, ct->size()));
  if (!n) {
    reassembly.resize(old);
    return WsError::noise(fmt::format("decrypt_client_msg.read_message(ct_len={}, buf_len={}) failed: {}", ct->size(),
                                      ct->size(), n.error()));
  }
  return joined(reassembly, old + *n, frame->more);
}

}  // namespace phone_link
