/*
 * Finds the Discord client's Unix socket and moves length-prefixed frames over it.
 * connect_discord_ipc walks the candidate paths and yields a connected socket, which the caller
 * then passes to the frame reader and writer. Reading takes the header, checks its length and only
 * then allocates and fills the payload; writing sends both parts as one gathered write. Failures
 * come back as text in the Result, and no state is kept between calls.
 */
#include "discord/ipc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>

namespace discord {
namespace {

namespace asio = boost::asio;
// Completions deliver their error code as a value in a tuple, so an I/O failure is tested with an
// if instead of thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// sun_path holds 108 bytes with its terminating NUL.
constexpr std::size_t kMaxSocketPath = 107;

void put_le32(unsigned char* p, std::uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 258 (0x102) becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_le32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset, so the choice of folder falls through to
  // the next one.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The socket's far end runs as this user: a socket another user planted in a shared folder
// would otherwise receive the client's traffic.
bool served_by_this_user(IpcSocket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed query counts as a foreign peer, so the candidate is passed over.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

std::array<unsigned char, kIpcHeaderSize> encode_ipc_header(std::uint32_t opcode, std::uint32_t length) {
  std::array<unsigned char, kIpcHeaderSize> h{};
  put_le32(h.data(), opcode);
  put_le32(h.data() + 4, length);
  return h;
}

IpcHeader decode_ipc_header(std::span<const unsigned char, kIpcHeaderSize> bytes) {
  return IpcHeader{get_le32(bytes.data()), get_le32(bytes.data() + 4)};
}

util::Result<IpcHeader> check_ipc_header(std::span<const unsigned char, kIpcHeaderSize> bytes) {
  auto h = decode_ipc_header(bytes);
  if (h.length > kMaxIpcPayload) return std::string(kFrameTooLarge);
  return h;
}

asio::awaitable<util::Result<IpcFrame>> read_ipc_frame(IpcSocket& socket) {
  std::array<unsigned char, kIpcHeaderSize> raw{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(raw), kTuple);
  if (ec) co_return ec.message();
  auto header = check_ipc_header(raw);
  // The refused payload stays unread in the stream, so the socket cannot be used for another frame
  // after this error.
  if (!header) co_return header.error();
  IpcFrame frame{header->opcode, std::string(header->length, '\0')};
  if (header->length > 0) {
    auto [pec, pn] = co_await asio::async_read(socket, asio::buffer(frame.payload), kTuple);
    if (pec) co_return pec.message();
  }
  co_return frame;
}

asio::awaitable<util::Result<void>> write_ipc_frame(IpcSocket& socket, std::uint32_t opcode, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) co_return std::string("ipc payload too large");
  auto header = encode_ipc_header(opcode, static_cast<std::uint32_t>(payload.size()));
  // The buffers only point at header and payload: the caller keeps the payload's bytes alive until
  // the write completes, and starts no second write on this socket meanwhile, or the frames could
  // interleave.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(socket, bufs, kTuple);
  if (ec) co_return ec.message();
  co_return util::Result<void>{};
}

std::string handshake_payload(std::string_view client_id) {
  // nlohmann::json keeps members sorted by key: client_id, then v.
  nlohmann::json j;
  j["client_id"] = std::string(client_id);
  j["v"] = 1;
  // Invalid UTF-8 in the id becomes U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

IpcDirs IpcDirs::from_environment() { return IpcDirs{env("XDG_RUNTIME_DIR"), env("TMPDIR")}; }

std::vector<std::filesystem::path> ipc_socket_candidates(const IpcDirs& dirs) {
  std::filesystem::path base = dirs.xdg_runtime_dir ? *dirs.xdg_runtime_dir : dirs.tmpdir ? *dirs.tmpdir : "/tmp";
  const std::filesystem::path folders[] = {base, base / "app" / "com.discordapp.Discord", base / "snap.discord"};
  std::vector<std::filesystem::path> out;
  for (int i = 0; i < kIpcSocketCount; ++i) {
    for (const auto& f : folders) out.push_back(f / ("discord-ipc-" + std::to_string(i)));
  }
  return out;
}

asio::awaitable<util::Result<IpcSocket>> connect_discord_ipc(const IpcDirs& dirs) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& path : ipc_socket_candidates(dirs)) {
    // The endpoint constructor throws on a path that does not fit, which would end the search
    // before the remaining candidates.
    if (path.native().size() > kMaxSocketPath) continue;
    // A new socket for each candidate: leaving the iteration closes one that failed or belongs to
    // another user.
    IpcSocket socket(ex);
    asio::local::stream_protocol::endpoint ep(path.native());
    auto connect = socket.async_connect(ep, kTuple);
    auto [ec] = co_await std::move(connect);
    if (ec || !served_by_this_user(socket)) continue;
    co_return socket;
  }
  co_return std::string(kNoIpcSocket);
}

}  // namespace discord
