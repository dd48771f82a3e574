#include "link/framing.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace phone_link {

std::string base64_encode(ByteView bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

util::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fmt::format("invalid length {}: not a multiple of 4", text.size());
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return fmt::format("invalid symbol, padding or trailing bits at offset {}", at);
  }
  out.resize(len);
  return out;
}

util::Result<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return fmt::format("odd number of digits: {}", hex.size());
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    int d = digit(hex[i]);
    if (d < 0) return fmt::format("invalid character at index {}", i);
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : out[i / 2] | d);
  }
  return out;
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
    buf.assign(piece.size() + 64, 0);
    auto plain = ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    auto ct = transport.write_message(plain, buf);
    if (!ct) {
      co_return WsError::noise(fmt::format("send_secure.write_message(plain_len={}, buf_len={}, chunk={}/{}) failed: {}",
                                           piece.size(), buf.size(), i + 1, n, ct.error()));
    }
    // The envelope is fixed apart from the Base64 text, which needs no escaping.
    std::string env;
    env.reserve(48 + (*ct + 2) / 3 * 4);
    env += R"({"type":"noise.frame","id":"","data":")";
    env += base64_encode(ByteView(buf.data(), *ct));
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
    return WsError::noise(fmt::format("decrypt_client_msg.read_message(ct_len={}, buf_len={}) failed: {}",
                                      ct->size(), ct->size(), n.error()));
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
