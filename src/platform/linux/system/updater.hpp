// The updater: fetches the update manifest, and downloads, verifies (minisign Ed25519 signature
// against the configured public key) and installs a newer package in place of the program file.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services.hpp"

namespace platform::linux_impl {

struct UpdaterConfig {
  std::string endpoint;    // manifest URL (http or https)
  std::string public_key;  // Base64 of the minisign public key file
  std::string current_version;
  std::string target = "linux-x86_64";
  std::filesystem::path install_path;   // the file the package replaces
  std::filesystem::path fetch_program;  // the fetch helper every request runs in
};

std::unique_ptr<Updater> make_updater(UpdaterConfig config);

// For a program that the system's package manager updates: never finds an update, asks no host
// and refuses to install one ("updates come from the system's package manager").
std::unique_ptr<Updater> make_package_managed_updater();

// Checks a minisign signature (Base64 of the .sig file) of `data` with a Base64 public key file;
// gives the signature's trusted comment.
util::Result<std::string> verify_signature(std::string_view data, std::string_view signature_b64,
                                           std::string_view public_key_b64);

// The value of `key` in a trusted comment of tab-separated "key:value" fields.
std::optional<std::string> trusted_field(std::string_view comment, std::string_view key);

// A downloaded package is installed only when its signature verifies and its trusted comment
// ("timestamp:{t}\tfile:{package file name}\tversion:{version}", as the release tooling signs it)
// names the manifest's version and the package URL's file name, and that version is newer than
// `current_version`. Error: "the update's signature does not verify" (or the signature's own texts).
util::Result<void> verify_update(std::string_view data, const UpdateInfo& u, std::string_view public_key_b64,
                                 std::string_view current_version);

// -1, 0 or 1 comparing dotted versions ("1.2.0" < "1.10.0"; a pre-release sorts before its release).
int compare_versions(std::string_view a, std::string_view b);

}  // namespace platform::linux_impl
