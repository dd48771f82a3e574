// The desktop's store for small secrets (the key that seals protected settings, the OBS password).
// On Linux: the Secret Service over D-Bus, or key files (0600 in a 0700 folder) where none exists.
// A store that is locked or cannot be reached answers with an error, never with "no secret".
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace platform {

enum class SecretBackend { SecretService, KeyFile };

// Whether the store can be read and written now without asking the user.
enum class SecretStoreState { ready, locked };

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual SecretBackend backend() const = 0;

  // The secret kept under `name` (ASCII letters, digits, '.', '-', '_'), or none when there is none.
  virtual util::Result<std::optional<std::string>> lookup(std::string_view name) = 0;
  // Creates or replaces the secret under `name`; `label` is what a keyring manager shows.
  virtual util::Result<void> store(std::string_view name, std::string_view label, std::string_view secret) = 0;
  // Removes the secret; removing one that does not exist succeeds.
  virtual util::Result<void> remove(std::string_view name) = 0;

  // Never prompts.
  virtual SecretStoreState state() { return SecretStoreState::ready; }
  // Asks the user to unlock the store with the desktop's own prompt and waits for the answer: call
  // it off the main thread. A cancelled prompt is no error; the store stays locked.
  virtual util::Result<void> unlock() { return {}; }
};

}  // namespace platform
