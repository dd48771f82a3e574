// Seals and opens protected values with a key kept in the secret store (created on first use).
// Sealed form: version byte, backend byte, 24-byte nonce, XChaCha20-Poly1305 ciphertext; as hex.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "storage/error.hpp"

namespace storage {

class Protector {
 public:
  explicit Protector(std::shared_ptr<platform::SecretStore> store);
  ~Protector();

  Result<std::string> seal(std::string_view bytes);
  Result<std::optional<std::string>> open(std::string_view hex);

  // Name of the sealing key in the secret store.
  static constexpr std::string_view kKeyName = "settings-protection-key";

 private:
  // The key, loaded from the store or (only when the store answers that it has none) created.
  Result<std::optional<std::array<std::uint8_t, 32>>> key(bool create);

  std::shared_ptr<platform::SecretStore> store_;
  std::mutex mu_;
  std::optional<std::array<std::uint8_t, 32>> key_;
};

}  // namespace storage
