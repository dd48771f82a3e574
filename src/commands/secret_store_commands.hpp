// Where the desktop keeps its secrets and whether it can read them now: `secret_store_status`
// tells the window, `unlock_secret_store` asks the user to unlock a locked keyring. The set-up
// registers the status object; phones are served only while the store is not locked.
#pragma once
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>

#include "commands/dispatcher.hpp"
#include "platform/secret_store.hpp"

namespace commands {

inline constexpr std::string_view kSecretStoreChanged = "secret-store-changed";

struct SecretStoreStatus {
  std::shared_ptr<platform::SecretStore> store;
  std::atomic<bool> locked{false};
  // The store was chosen as key files at this start because the keyring was locked: said once.
  std::atomic<bool> key_file_notice{false};
  // Set by the set-up, callable from any thread: looks at the store again on the main thread and
  // goes on once it is unlocked.
  std::function<void()> recheck;
  // A prompt waits for the user, possibly for minutes: never on the shared blocking pool.
  boost::asio::thread_pool prompts{1};
};

// {state: "ready" | "locked", backend: "secretService" | "keyFile", keyFileNotice}; the notice is
// given to the first caller that asks for it. `unlock_secret_store` adds `unlockError` when the
// keyring could not show its prompt.
Json secret_store_json(SecretStoreStatus& status, bool take_notice);

void register_secret_store_commands(Catalogue& catalogue);

}  // namespace commands
