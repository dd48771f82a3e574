// Noise_KK_25519_ChaChaPoly_BLAKE2b on libsodium: the handshake (either role) and the transport
// that protects every phone message after it. Both static keys are known in advance; the desktop
// is the responder. One session owns its handshake and transport and uses them from one task.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace phone_link {

inline constexpr std::string_view kNoiseProtocolName = "Noise_KK_25519_ChaChaPoly_BLAKE2b";
inline constexpr std::size_t kNoiseKeyLen = 32;
inline constexpr std::size_t kNoiseHashLen = 64;
inline constexpr std::size_t kNoiseTagLen = 16;
inline constexpr std::size_t kNoiseMaxMessage = 65535;

using Key32 = std::array<std::uint8_t, kNoiseKeyLen>;
using Hash64 = std::array<std::uint8_t, kNoiseHashLen>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// HMAC (RFC 2104) over unkeyed BLAKE2b-512, block length 128.
Hash64 hmac_blake2b(ByteView key, ByteView data);
// The Noise HKDF with HMAC-BLAKE2b: two or three 64-byte outputs from a chaining key and input.
std::vector<Hash64> noise_hkdf(ByteView chaining_key, ByteView ikm, int outputs);

// One direction of the channel: ChaCha20-Poly1305 (IETF) with a 64-bit counter nonce.
class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initialize_key(const Key32& key);
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return n_; }

  // out must hold plain.size() + 16 bytes; returns the ciphertext length.
  util::Result<std::size_t> encrypt_with_ad(ByteView ad, ByteView plain, MutableByteView out);
  // out must hold ct.size() - 16 bytes; returns the plaintext length.
  util::Result<std::size_t> decrypt_with_ad(ByteView ad, ByteView ct, MutableByteView out);

 private:
  Key32 k_{};
  std::uint64_t n_ = 0;
  bool has_key_ = false;
};

// The transport after a finished handshake: one cipher per direction.
class NoiseTransport {
 public:
  NoiseTransport(CipherState send, CipherState recv) : send_(std::move(send)), recv_(std::move(recv)) {}

  // Encrypts one transport message (plaintext at most 65535 - 16 bytes) into out, which must hold
  // plain.size() + 16 bytes; returns the ciphertext length. Each call uses up one send nonce.
  util::Result<std::size_t> write_message(ByteView plain, MutableByteView out);
  // Decrypts one transport message into out, which must hold at least ct.size() bytes less the
  // tag; returns the plaintext length and advances the receive nonce on success only.
  util::Result<std::size_t> read_message(ByteView ct, MutableByteView out);

  std::uint64_t send_nonce() const { return send_.nonce(); }
  std::uint64_t recv_nonce() const { return recv_.nonce(); }

 private:
  CipherState send_;
  CipherState recv_;
};

enum class NoiseRole { initiator, responder };

// The two-message KK handshake: -> e, es, ss; <- e, ee, se.
class NoiseHandshake {
 public:
  struct Options {
    std::vector<std::uint8_t> prologue;
    // A fixed ephemeral private key instead of a fresh random one (test vectors only).
    std::optional<Key32> ephemeral_private;
  };

  // local_private is our 32-byte static private key, remote_public the peer's static public key.
  static util::Result<NoiseHandshake> make(NoiseRole role, ByteView local_private, ByteView remote_public,
                                           Options options);
  static util::Result<NoiseHandshake> make(NoiseRole role, ByteView local_private, ByteView remote_public) {
    return make(role, local_private, remote_public, Options{});
  }

  ~NoiseHandshake();
  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;

  // Writes our next handshake message with the payload into out (at least payload + 48 bytes);
  // returns its length.
  util::Result<std::size_t> write_message(ByteView payload, MutableByteView out);
  // Reads the peer's next handshake message; its payload goes to out; returns the payload length.
  util::Result<std::size_t> read_message(ByteView message, MutableByteView out);

  bool is_finished() const { return step_ == 2; }
  const Hash64& handshake_hash() const { return h_; }
  // Splits into the transport; only once the two messages have passed.
  util::Result<NoiseTransport> into_transport();

 private:
  NoiseHandshake() = default;
  void mix_hash(ByteView data);
  void mix_key(ByteView ikm);
  util::Result<void> mix_dh(const Key32& priv, const Key32& pub);
  bool our_turn() const;

  NoiseRole role_ = NoiseRole::responder;
  static constexpr int kFailed = -1, kSplit = 3;
  int step_ = 0;  // messages passed so far, or kFailed / kSplit
  Hash64 h_{};
  Hash64 ck_{};
  CipherState cipher_;
  Key32 s_priv_{}, s_pub_{}, rs_{};
  Key32 e_priv_{}, e_pub_{}, re_{};
  std::optional<Key32> fixed_e_;
};

// X25519 public key of a private key (no Noise state involved).
Key32 x25519_public(const Key32& priv);
// X25519 shared secret; fails for a low-order peer key (all-zero result).
util::Result<Key32> x25519(const Key32& priv, const Key32& pub);

}  // namespace phone_link
