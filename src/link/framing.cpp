#include "link/framing.hpp"

#include <fmt/format.h>

#include "util/encoding.hpp"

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

boost::asio::awaitable<WsResult<void>> send_secure_text(WsConnection& conn, NoiseTransport& transport,
                                                        std::string_view json_text) {
  std::size_t total = json_text.size();
  std::size_t n = total == 0 ? 1 : (total + kChunkSize - 1) / kChunkSize;
  std::vector<std::uint8_t> buf;
  for (std::size_t i = 0; i < n; ++i) {
    auto piece = json_text.substr(i * kChunkSize, kChunkSize);
    buf.resize(piece.size() + 64);
    auto plain = ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    auto ct = transport.write_message(plain, buf);
    if (!ct) {
      co_return WsError::noise(
          fmt::format("send_secure.write_message(plain_len={}, buf_len={}, chunk={}/{}) failed: {}", piece.size(),
                      buf.size(), i + 1, n, ct.error()));
    }
    // The envelope is fixed apart from the Base64 text, which needs no escaping. The bytes are
    // ciphertext: the fast encoder is safe for them.
    std::string env;
    env.reserve(56 + (*ct + 2) / 3 * 4);
    env += R"({"type":"noise.frame","id":"","data":")";
    util::append_base64_public(env, as_text(ByteView(buf.data(), *ct)));
    env += i + 1 < n ? R"(","more":true})" : R"("})";
    auto sent = co_await conn.write_text(std::move(env));
    if (!sent) co_return sent.error();
  }
  co_return WsResult<void>{};
}

boost::asio::awaitable<WsResult<void>> send_secure(WsConnection& conn, NoiseTransport& transport,
                                                   ServerMessage message) {
  co_return co_await send_secure_text(conn, transport, write_server_message(message));
}

Intake decrypt_client_msg(NoiseTransport& transport, std::string_view frame_text,
                          std::vector<std::uint8_t>& reassembly) {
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
  reassembly.resize(old + *n);
  if (reassembly.size() > kMaxReassembly) {
    return WsError::noise(fmt::format("noise.frame message exceeds {} bytes", kMaxReassembly));
  }
  if (frame->more) return Incomplete{};
  auto message = parse_client_message(std::span<const std::uint8_t>(reassembly));
  if (!message) return WsError::serialize(message.error());
  reassembly.clear();
  if (reassembly.capacity() > kChunkSize * 4) reassembly.shrink_to_fit();
  return std::move(*message);
}

}  // namespace phone_link
