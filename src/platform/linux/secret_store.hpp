// Linux secret stores: the Secret Service (libsecret) when a service owns or can activate
// org.freedesktop.secrets on the session bus, else key files in a 0700 folder (logged as a warning).
#pragma once
#include <filesystem>
#include <memory>

#include "platform/secret_store.hpp"

namespace platform::linux_impl {

// True when the session bus has (or can start) a Secret Service.
bool secret_service_available();

std::shared_ptr<SecretStore> make_secret_service_store();
std::shared_ptr<SecretStore> make_key_file_store(std::filesystem::path folder);

// The store the program uses: the Secret Service when available, else key files in `fallback_folder`.
std::shared_ptr<SecretStore> open_secret_store(const std::filesystem::path& fallback_folder);

}  // namespace platform::linux_impl
