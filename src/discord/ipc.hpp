// Discord's local IPC: frames of an 8-byte header (opcode, payload length, both little-endian
// 32-bit) and a payload, carried on the Unix socket "discord-ipc-N" the Discord client serves under
// the user's runtime folder (its Linux form of the Windows pipe of the same name).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace discord {

enum class Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

inline constexpr std::size_t kIpcHeaderSize = 8;
inline constexpr std::uint32_t kMaxIpcPayload = 1u << 20;  // largest payload read from Discord
inline constexpr std::string_view kFrameTooLarge = "ipc frame too large";
inline constexpr std::string_view kNoIpcSocket = "no discord-ipc socket found";
inline constexpr int kIpcSocketCount = 10;  // discord-ipc-0 .. discord-ipc-9

struct IpcHeader {
  std::uint32_t opcode = 0;
  std::uint32_t length = 0;
  bool operator==(const IpcHeader&) const = default;
};

std::array<unsigned char, kIpcHeaderSize> encode_ipc_header(std::uint32_t opcode, std::uint32_t length);
IpcHeader decode_ipc_header(std::span<const unsigned char, kIpcHeaderSize> bytes);
// A header whose length exceeds kMaxIpcPayload is refused before any payload is read.
util::Result<IpcHeader> check_ipc_header(std::span<const unsigned char, kIpcHeaderSize> bytes);

struct IpcFrame {
  std::uint32_t opcode = 0;
  std::string payload;
};

using IpcSocket = boost::asio::local::stream_protocol::socket;

// One whole frame; errors: end of stream or a read failure (the system's text), kFrameTooLarge.
boost::asio::awaitable<util::Result<IpcFrame>> read_ipc_frame(IpcSocket& socket);
// Header and payload in full. Payloads above 4 GiB cannot be framed and fail.
boost::asio::awaitable<util::Result<void>> write_ipc_frame(IpcSocket& socket, std::uint32_t opcode,
                                                           std::string_view payload);

// {"client_id":"<id>","v":1}, compact.
std::string handshake_payload(std::string_view client_id);

// Where the Discord client puts its sockets: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, each also
// with the Flatpak and Snap sub-folders.
struct IpcDirs {
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> tmpdir;
  static IpcDirs from_environment();
};

// Candidate socket paths, index 0 first; for each index the plain folder, then Flatpak, then Snap.
std::vector<std::filesystem::path> ipc_socket_candidates(const IpcDirs& dirs);

// Connects to the first candidate that accepts and is served by this user; kNoIpcSocket otherwise.
boost::asio::awaitable<util::Result<IpcSocket>> connect_discord_ipc(const IpcDirs& dirs);

}  // namespace discord
