// Linux secret stores: the Secret Service (libsecret) when a service owns or can activate
// org.freedesktop.secrets on the session bus, else key files in a 0700 folder (logged as a warning).
#pragma once
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/secret_store.hpp"

namespace platform::linux_impl {

// True when the session bus has (or can start) a Secret Service.
bool secret_service_available();

std::shared_ptr<SecretStore> make_secret_service_store();
std::shared_ptr<SecretStore> make_key_file_store(std::filesystem::path folder);

// Whether the Secret Service holds any secret of this program, locked or not (asks no unlock).
bool secret_service_holds_ours();

// The store the program keeps its secrets in. Key files in `fallback_folder` once the program
// keeps any there, or when there is no Secret Service; else the Secret Service, also while it is
// locked when `keeps_secrets` or it holds ours already (the caller waits for it to be unlocked);
// else, a first start with a locked or missing keyring, key files (`fell_back` set). Key files
// chosen for want of a usable keyring wait for it (`waits_for_keyring`): once it is unlocked, they
// move into it (`move_key_files_to_keyring`), at this start already when it is unlocked now.
struct SecretStoreChoice {
  std::shared_ptr<SecretStore> store;
  bool fell_back = false;
  bool waits_for_keyring = false;
};
SecretStoreChoice choose_secret_store(const std::filesystem::path& fallback_folder, bool keeps_secrets);

// Moves every secret of the key files in `folder` into the Secret Service when it is unlocked, each
// written and read back before any file is removed; logs one line. Gives the Secret Service's store,
// or null when the files stay (the keyring is not ready, or holds another secret of the same name).
std::shared_ptr<SecretStore> move_key_files_to_keyring(const std::filesystem::path& folder);

// Calls `changed` on the main loop whenever the Secret Service reports a change (a collection
// made, removed, locked or unlocked, the service starting or ending), while the handle lives.
std::shared_ptr<void> watch_secret_service(std::function<void()> changed);

}  // namespace platform::linux_impl
