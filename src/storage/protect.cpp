/*
 * Encrypts protected values with one 32-byte key and writes them as hex, and reverses that. Both
 * directions go through key, which caches the key under a mutex after the first load; only sealing
 * may create one. Opening keeps two failures apart: an empty result means that the value is
 * malformed or cannot be decrypted, an error means that the key or its store is the obstacle.
 */
#include "storage/protect.hpp"

#include <sodium.h>

#include "storage/identity.hpp"
#include "util/encoding.hpp"

namespace storage {
namespace {

constexpr std::uint8_t kVersion = 1;
// The version and backend bytes, stored in clear but authenticated as associated data.
constexpr std::size_t kHeader = 2;
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// These numbers are stored inside sealed values, so changing them would make existing values name
// the wrong store.
std::uint8_t backend_byte(platform::SecretBackend b) { return b == platform::SecretBackend::SecretService ? 1 : 2; }

std::string_view backend_name(std::uint8_t b) { return b == 1 ? "the Secret Service" : "the key file"; }

}  // namespace

Protector::Protector(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

Protector::~Protector() {
  if (key_) sodium_memzero(key_->data(), key_->size());
}

Result<std::optional<std::array<std::uint8_t, 32>>> Protector::key(bool create) {
  using Key = std::optional<std::array<std::uint8_t, 32>>;
  std::lock_guard lock(mu_);
  if (key_) return key_;
  if (!store_) return StorageError::other("no secret store is available for protected values");
  auto found = store_->lookup(kKeyName);
  // A failed lookup must not count as a missing key: creating a new one would leave values sealed
  // under the old key unreadable.
  if (!found) return StorageError::other("secret store: " + found.error());
  std::array<std::uint8_t, 32> k{};
  if (*found) {
    auto raw = util::from_hex(**found);
    sodium_memzero((*found)->data(), (*found)->size());
    if (!raw || raw->size() != k.size()) return StorageError::other("secret store: the protection key is damaged");
    std::copy(raw->begin(), raw->end(), k.begin());
    sodium_memzero(raw->data(), raw->size());
  } else {
    if (!create) return Key{};
    randombytes_buf(k.data(), k.size());
    std::string hex = util::to_hex(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    auto stored = store_->store(kKeyName, "Vorpane settings protection key", hex);
    sodium_memzero(hex.data(), hex.size());
    // The key is cached only once the store has accepted it; otherwise values could be sealed with
    // a key that is lost at exit.
    if (!stored) return StorageError::other("secret store: " + stored.error());
  }
  key_ = k;
  return key_;
}

Result<std::string> Protector::seal(std::string_view bytes) {
  auto k = key(true);
  if (!k) return k.error();
  const auto& kb = **k;
  // Ten bytes of input take 2 + 24 + 10 + 16 = 52 bytes, so 104 hex digits.
  std::string out(kHeader + kNonce + bytes.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  p[1] = backend_byte(store_->backend());
  // Each value needs a fresh nonce, because reusing one under the same key breaks the cipher's
  // guarantees.
  randombytes_buf(p + kHeader, kNonce);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(p + kHeader + kNonce, &clen,
                                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), p,
                                             kHeader, nullptr, p + kHeader, kb.data());
  return util::to_hex(out);
}

Result<std::optional<std::string>> Protector::open(std::string_view hex) {
  auto raw = util::from_hex(hex);
  // Fewer than 42 bytes cannot hold header, nonce and tag; the check also keeps clen - kTag below
  // from wrapping.
  if (!raw || raw->size() < kHeader + kNonce + kTag) return std::optional<std::string>{};
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  if (p[0] != kVersion || (p[1] != 1 && p[1] != 2)) return std::optional<std::string>{};
  if (!store_) return StorageError::other("no secret store is available for protected values");
  // A value sealed under a store that is not in use now opens only where the key moved with it
  // (key files moved into the keyring); else it cannot be opened, but it is not lost.
  const bool moved = p[1] != backend_byte(store_->backend());
  auto unusable = [&] {
    return StorageError::other(std::string("protected value was sealed with a key kept in ") +
                               std::string(backend_name(p[1])) + ", which is not in use");
  };
  auto k = key(false);
  if (!k) return k.error();
  if (!*k) {
    if (moved) return unusable();
    return std::optional<std::string>{};  // no key was ever made: nothing can open
  }
  std::size_t clen = raw->size() - kHeader - kNonce;
  std::string plain(clen - kTag, '\0');
  unsigned long long plen = 0;
  // Fails when the tag does not match: a wrong key, or a changed byte, header included. If the
  // backend byte names another store, a different key is the likely cause, hence the error instead
  // of an empty result.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                 p + kHeader + kNonce, clen, p, kHeader, p + kHeader,
                                                 (*k)->data()) != 0) {
    if (moved) return unusable();
    return std::optional<std::string>{};
  }
  plain.resize(plen);
  return std::optional<std::string>{std::move(plain)};
}

}  // namespace storage
