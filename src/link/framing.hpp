// The phone link's wire helpers: strict Base64, one protocol message per WebSocket text frame, and
// the encrypted framing after the handshake (messages sealed in pieces of at most 60,000 bytes, each
// a `noise.frame` envelope; incoming pieces decrypted in order and joined before they are read).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/messages.hpp"
#include "link/noise_session.hpp"
#include "link/state.hpp"
#include "link/ws_connection.hpp"

namespace phone_link {

inline constexpr std::size_t kChunkSize = 60000;
// A phone's fragmented message may not grow past this; beyond it the frame is refused (bad_frame).
inline constexpr std::size_t kMaxReassembly = 32u << 20;

// Standard alphabet with "=" padding.
std::string base64_encode(ByteView bytes);
// Canonical padded input only (no missing padding, no stray low bits); the error is a short text.
util::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Hex text, two digits per byte, either case; the error says why it is not.
util::Result<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

// Messages are taken by value (the g++ 12 note at util::spawn_blocking).
// Sends one message as one text frame: "serialize: ..." or "websocket: ..." on failure.
boost::asio::awaitable<WsResult<void>> send_ws_text(WsConnection& conn, ServerMessage message);

// Seals and sends one message in as many envelopes as it needs.
boost::asio::awaitable<WsResult<void>> send_secure(WsConnection& conn, NoiseTransport& transport,
                                                   ServerMessage message);
// The same for an already written JSON text (benchmarks, tests).
boost::asio::awaitable<WsResult<void>> send_secure_text(WsConnection& conn, NoiseTransport& transport,
                                                        std::string_view json_text);
// The same for a text written in parts (a shared text around this phone's id): sealed straight
// from the parts, without joining them first. The parts must outlive the send.
boost::asio::awaitable<WsResult<void>> send_secure_parts(WsConnection& conn, NoiseTransport& transport,
                                                         std::vector<std::string_view> parts);

struct Incomplete {};
using Intake = std::variant<ClientMessage, Incomplete, WsError>;

// One text frame of the encrypted phase: the joined message, "more to come", or the failure.
Intake decrypt_client_msg(NoiseTransport& transport, std::string_view frame_text,
                          std::vector<std::uint8_t>& reassembly);

}  // namespace phone_link
