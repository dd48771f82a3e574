/*
 * Runs the two-message Noise KK handshake in either role and turns its result into two one-way
 * ciphers. Once made with the static keys, the initiator writes and the responder reads, then the
 * reverse, and `into_transport` splits the chaining key. On the way `mix_hash` folds keys and
 * ciphertexts into `h_`, while `mix_dh` feeds each shared secret through `noise_hkdf` into `ck_`
 * and the message key. Both peers must make the same mixes in the same order, or the next payload
 * fails to decrypt.
 */
#include "link/noise_session.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace phone_link {
namespace {

constexpr std::size_t kBlockLen = 128;

// Runs during static initialisation, where an escaping exception ends the program. `sodium_init`
// returns 1 when the library is already initialised, so only a negative result counts as failure.
[[maybe_unused]] const bool kSodiumReady = [] {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  return true;
}();

// Hashes `a` followed by `b` into one 64-byte digest, so callers need not join them in a buffer.
// An empty `b` is skipped because its data pointer may be null.
void blake2b(ByteView a, ByteView b, std::uint8_t* out) {
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, kNoiseHashLen);
  crypto_generichash_blake2b_update(&st, a.data(), a.size());
  if (!b.empty()) crypto_generichash_blake2b_update(&st, b.data(), b.size());
  crypto_generichash_blake2b_final(&st, out, kNoiseHashLen);
  sodium_memzero(&st, sizeof st);
}

// A plain memset could be dropped by the optimiser when the memory is not read again;
// `sodium_memzero` is not.
template <class T>
void wipe(T& v) {
  sodium_memzero(v.data(), v.size() * sizeof(v[0]));
}

}  // namespace

Hash64 hmac_blake2b(ByteView key, ByteView data) {
  std::array<std::uint8_t, kBlockLen> k{};
  // HMAC wants a key of exactly one block. A key over 128 bytes is replaced by its 64-byte hash, a
  // shorter one is copied, and the zeroes already in `k` fill the rest: a 64-byte chaining key is
  // followed by 64 zero bytes.
  if (key.size() > kBlockLen) {
    blake2b(key, {}, k.data());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<std::uint8_t, kBlockLen> pad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x36;
  Hash64 inner{};
  blake2b(pad, data, inner.data());
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x5c;
  Hash64 out{};
  blake2b(pad, inner, out.data());
  wipe(k);
  wipe(pad);
  wipe(inner);
  return out;
}

// Extracts `temp` from the two inputs, then expands it. Output 1 is the HMAC of the single byte 1
// under `temp`; each later output is the HMAC of the previous output followed by its own number,
// so output 2 covers 64 bytes of output 1 and then the byte 2.
std::vector<Hash64> noise_hkdf(ByteView chaining_key, ByteView ikm, int outputs) {
  Hash64 temp = hmac_blake2b(chaining_key, ikm);
  std::vector<Hash64> out;
  out.reserve(outputs);
  std::array<std::uint8_t, kNoiseHashLen + 1> buf{};
  std::uint8_t one = 1;
  out.push_back(hmac_blake2b(temp, ByteView(&one, 1)));
  for (int i = 1; i < outputs; ++i) {
    std::copy(out.back().begin(), out.back().end(), buf.begin());
    buf[kNoiseHashLen] = static_cast<std::uint8_t>(i + 1);
    out.push_back(hmac_blake2b(temp, buf));
  }
  wipe(temp);
  wipe(buf);
  return out;
}

// --- CipherState ---------------------------------------------------------------------------

CipherState::~CipherState() { wipe(k_); }

// Moving an array only copies it, so the source key is wiped by hand to leave a single live copy.
CipherState::CipherState(CipherState&& o) noexcept : k_(o.k_), n_(o.n_), has_key_(o.has_key_) {
  wipe(o.k_);
  o.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    k_ = o.k_;
    n_ = o.n_;
    has_key_ = o.has_key_;
    wipe(o.k_);
    o.has_key_ = false;
  }
  return *this;
}

// The counter restarts at 0, which is sound only with a key not used before: the same key and
// nonce must never encrypt two messages.
void CipherState::initialize_key(const Key32& key) {
  k_ = key;
  n_ = 0;
  has_key_ = true;
}

namespace {
// Noise's layout for ChaChaPoly: four zero bytes, then the counter in little-endian order. For n =
// 258 the bytes are 0 0 0 0 2 1 0 0 0 0 0 0.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}
}  // namespace

util::Result<std::size_t> CipherState::encrypt_with_ad(ByteView ad, ByteView plain, MutableByteView out) {
  // With no key set, Noise passes the bytes through with no tag and no nonce used. The handshake
  // does not take this branch, since its DH mixes set a key before the payload is handled.
  if (!has_key_) {
    if (out.size() < plain.size()) return std::string("output buffer too small");
    std::copy(plain.begin(), plain.end(), out.begin());
    return plain.size();
  }
  // Noise reserves the largest counter value, so the last usable nonce is 2^64 - 2.
  if (n_ == UINT64_MAX) return std::string("nonce exhausted");
  if (out.size() < plain.size() + kNoiseTagLen) return std::string("output buffer too small");
  auto nonce = nonce_bytes(n_);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &clen, plain.data(), plain.size(), ad.data(), ad.size(),
                                            nullptr, nonce.data(), k_.data());
  ++n_;
  return static_cast<std::size_t>(clen);
}

util::Result<std::size_t> CipherState::decrypt_with_ad(ByteView ad, ByteView ct, MutableByteView out) {
  if (!has_key_) {
    if (out.size() < ct.size()) return std::string("output buffer too small");
    std::copy(ct.begin(), ct.end(), out.begin());
    return ct.size();
  }
  if (n_ == UINT64_MAX) return std::string("nonce exhausted");
  // Has to precede the size test below, whose unsigned subtraction would wrap to a huge number for
  // input under 16 bytes.
  if (ct.size() < kNoiseTagLen) return std::string("ciphertext shorter than its tag");
  if (out.size() < ct.size() - kNoiseTagLen) return std::string("output buffer too small");
  auto nonce = nonce_bytes(n_);
  unsigned long long mlen = 0;
  // The tag covers `ad` as well as the ciphertext. On a mismatch the counter stays put, so a
  // damaged message does not stop the next genuine one from decrypting.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, ct.data(), ct.size(), ad.data(), ad.size(),
                                                nonce.data(), k_.data()) != 0) {
    return std::string("decrypt error: authentication failed");
  }
  ++n_;
  return static_cast<std::size_t>(mlen);
}

// --- NoiseTransport ------------------------------------------------------------------------

util::Result<std::size_t> NoiseTransport::write_message(ByteView plain, MutableByteView out) {
  if (plain.size() + kNoiseTagLen > kNoiseMaxMessage) return std::string("message too long");
  // No counter is sent with the message, so the peer must read messages in the order they were
  // written.
  return send_.encrypt_with_ad({}, plain, out);
}

util::Result<std::size_t> NoiseTransport::read_message(ByteView ct, MutableByteView out) {
  if (ct.size() > kNoiseMaxMessage) return std::string("message too long");
  return recv_.decrypt_with_ad({}, ct, out);
}

// --- X25519 --------------------------------------------------------------------------------

Key32 x25519_public(const Key32& priv) {
  Key32 pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

util::Result<Key32> x25519(const Key32& priv, const Key32& pub) {
  Key32 out{};
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0) {
    return std::string("dh error: peer key has low order");
  }
  return out;
}

// --- NoiseHandshake ------------------------------------------------------------------------

NoiseHandshake::~NoiseHandshake() {
  wipe(ck_);
  wipe(s_priv_);
  wipe(e_priv_);
  if (fixed_e_) wipe(*fixed_e_);
}

NoiseHandshake::NoiseHandshake(NoiseHandshake&& o) noexcept { *this = std::move(o); }

NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&& o) noexcept {
  // Without this test a self-move would wipe its own keys.
  if (this != &o) {
    role_ = o.role_;
    step_ = o.step_;
    h_ = o.h_;
    ck_ = o.ck_;
    cipher_ = std::move(o.cipher_);
    s_priv_ = o.s_priv_;
    s_pub_ = o.s_pub_;
    rs_ = o.rs_;
    e_priv_ = o.e_priv_;
    e_pub_ = o.e_pub_;
    re_ = o.re_;
    fixed_e_ = o.fixed_e_;
    wipe(o.ck_);
    wipe(o.s_priv_);
    wipe(o.e_priv_);
    if (o.fixed_e_) wipe(*o.fixed_e_);
    o.step_ = kFailed;  // a moved-from handshake can do nothing
  }
  return *this;
}

util::Result<NoiseHandshake> NoiseHandshake::make(NoiseRole role, ByteView local_private, ByteView remote_public,
                                                  Options options) {
  // The copies below write into fixed 32-byte arrays, so both lengths are checked first. A
  // low-order remote key is not noticed here but at the first DH that uses it.
  if (local_private.size() != kNoiseKeyLen) return std::string("local static key must be 32 bytes");
  if (remote_public.size() != kNoiseKeyLen) return std::string("remote static key must be 32 bytes");
  NoiseHandshake hs;
  hs.role_ = role;
  std::copy(local_private.begin(), local_private.end(), hs.s_priv_.begin());
  hs.s_pub_ = x25519_public(hs.s_priv_);
  std::copy(remote_public.begin(), remote_public.end(), hs.rs_.begin());
  hs.fixed_e_ = options.ephemeral_private;

  // The name is shorter than the hash, so h starts as the zero-padded name.
  std::copy(kNoiseProtocolName.begin(), kNoiseProtocolName.end(), hs.h_.begin());
  hs.ck_ = hs.h_;
  // Hashed even when empty, as that still changes `h_`; both peers need the same prologue.
  hs.mix_hash(options.prologue);
  // Pre-messages: -> s, <- s (initiator's key first, whoever we are).
  if (role == NoiseRole::initiator) {
    hs.mix_hash(hs.s_pub_);
    hs.mix_hash(hs.rs_);
  } else {
    hs.mix_hash(hs.rs_);
    hs.mix_hash(hs.s_pub_);
  }
  return hs;
}

void NoiseHandshake::mix_hash(ByteView data) {
  Hash64 prev = h_;
  blake2b(prev, data, h_.data());
}

// Replaces `ck_` with the first output and keys the cipher with the first 32 bytes of the second.
// Each handshake message does this twice, so its payload is encrypted under the second key at
// nonce 0, and that key depends on both secrets through `ck_`.
void NoiseHandshake::mix_key(ByteView ikm) {
  auto out = noise_hkdf(ck_, ikm, 2);
  ck_ = out[0];
  Key32 k{};
  std::copy_n(out[1].begin(), kNoiseKeyLen, k.begin());
  cipher_.initialize_key(k);
  wipe(k);
  for (auto& o : out) wipe(o);
}

util::Result<void> NoiseHandshake::mix_dh(const Key32& priv, const Key32& pub) {
  auto dh = x25519(priv, pub);
  if (!dh) return dh.error();
  mix_key(*dh);
  wipe(*dh);
  return {};
}

// False for both roles once two messages have passed or the handshake has failed, so callers test
// `step_` first.
bool NoiseHandshake::our_turn() const {
  // Message 0 is the initiator's, message 1 the responder's.
  return (step_ == 0 && role_ == NoiseRole::initiator) || (step_ == 1 && role_ == NoiseRole::responder);
}

util::Result<std::size_t> NoiseHandshake::write_message(ByteView payload, MutableByteView out) {
  if (step_ == kFailed) return std::string("handshake failed earlier");
  if (step_ >= 2) return std::string("handshake already finished");
  if (!our_turn()) return std::string("not our turn to write");
  // The ephemeral public key goes in clear, followed by the encrypted payload and its tag: 10
  // payload bytes need 32 + 10 + 16 = 58.
  std::size_t need = kNoiseKeyLen + payload.size() + kNoiseTagLen;
  if (need > kNoiseMaxMessage) return std::string("message too long");
  if (out.size() < need) return std::string("output buffer too small");

  if (fixed_e_) {
    e_priv_ = *fixed_e_;
  } else {
    randombytes_buf(e_priv_.data(), e_priv_.size());
  }
  e_pub_ = x25519_public(e_priv_);
  std::copy(e_pub_.begin(), e_pub_.end(), out.begin());
  mix_hash(e_pub_);
  if (step_ == 0) {
    // initiator: es, ss
    if (auto r = mix_dh(e_priv_, rs_); !r) return r.error();
    if (auto r = mix_dh(s_priv_, rs_); !r) return r.error();
  } else {
    // responder: ee, se
    if (auto r = mix_dh(e_priv_, re_); !r) return r.error();
    // The token se is named from the initiator's side: its static key with the responder's
    // ephemeral. The initiator gets the same secret from `s_priv_` and `re_`.
    if (auto r = mix_dh(e_priv_, rs_); !r) return r.error();
  }
  auto body = out.subspan(kNoiseKeyLen);
  // With `h_` as associated data the tag also vouches for the prologue and the public keys. The
  // ciphertext is mixed in only afterwards, because the reader must decrypt with the same `h_`.
  auto n = cipher_.encrypt_with_ad(h_, payload, body);
  if (!n) return n.error();
  // `out` may be longer than the message, so only the bytes just written are hashed.
  mix_hash(body.first(*n));
  ++step_;
  return kNoiseKeyLen + *n;
}

util::Result<std::size_t> NoiseHandshake::read_message(ByteView message, MutableByteView out) {
  // The refusals down to the buffer check change nothing, so a call with too small a buffer can be
  // repeated. Once `re_` is mixed in, an error is final.
  if (step_ == kFailed) return std::string("handshake failed earlier");
  if (step_ >= 2) return std::string("handshake already finished");
  if (our_turn()) return std::string("not our turn to read");
  if (message.size() > kNoiseMaxMessage) return std::string("message too long");
  if (message.size() < kNoiseKeyLen + kNoiseTagLen) return std::string("handshake message too short");
  if (out.size() < message.size() - kNoiseKeyLen - kNoiseTagLen) return std::string("output buffer too small");

  // A refused message aborts the handshake, as Noise requires.
  auto fail = [&](std::string err) -> util::Result<std::size_t> {
    step_ = kFailed;
    return err;
  };
  std::copy_n(message.begin(), kNoiseKeyLen, re_.begin());
  mix_hash(re_);
  if (step_ == 0) {
    // responder reading: es (our s, their e), ss
    if (auto r = mix_dh(s_priv_, re_); !r) return fail(r.error());
    if (auto r = mix_dh(s_priv_, rs_); !r) return fail(r.error());
  } else {
    // initiator reading: ee, se (our s, their e)
    if (auto r = mix_dh(e_priv_, re_); !r) return fail(r.error());
    if (auto r = mix_dh(s_priv_, re_); !r) return fail(r.error());
  }
  auto body = message.subspan(kNoiseKeyLen);
  auto n = cipher_.decrypt_with_ad(h_, body, out);
  if (!n) return fail(n.error());
  mix_hash(body);
  ++step_;
  return *n;
}

util::Result<NoiseTransport> NoiseHandshake::into_transport() {
  // Also refuses a second call, since the first leaves `step_` at `kSplit`; otherwise the same
  // keys would start again at nonce 0.
  if (step_ != 2) return std::string("handshake not finished");
  auto out = noise_hkdf(ck_, {}, 2);
  Key32 k1{}, k2{};
  std::copy_n(out[0].begin(), kNoiseKeyLen, k1.begin());
  std::copy_n(out[1].begin(), kNoiseKeyLen, k2.begin());
  for (auto& o : out) wipe(o);
  CipherState c1, c2;
  c1.initialize_key(k1);
  c2.initialize_key(k2);
  wipe(k1);
  wipe(k2);
  step_ = kSplit;
  // `c1` carries initiator to responder and `c2` the way back, so one side's send cipher is the
  // other's receive cipher.
  if (role_ == NoiseRole::initiator) return NoiseTransport(std::move(c1), std::move(c2));
  return NoiseTransport(std::move(c2), std::move(c1));
}

}  // namespace phone_link
