// What identifies this desktop to phones: the server identity (a UUID made once), the desktop name,
// and the X25519 static key pair of the Noise link (private key kept as a protected value).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/pool.hpp"

namespace storage {

// How this desktop names itself to phones.
struct ServerIdentity {
  std::string server_id;
  std::string desktop_name;
};

struct StaticKeypair {
  std::array<std::uint8_t, 32> private_key{};
  std::array<std::uint8_t, 32> public_key{};
};

// X25519 (libsodium). Error "expected 32-byte private key, got {n}" for a key of another length.
util::Result<std::array<std::uint8_t, 32>> public_key_from_private(std::string_view private_key);
StaticKeypair generate_static_keypair();

namespace sync {
// The stored identity (trimmed); when absent or blank, a new one is stored once and read back, so
// two callers racing here get the same identity.
Result<std::string> get_or_create_server_id(const Pool& pool);
// `desktop_name` trimmed; none when unset or blank (no host-name fallback).
Result<std::optional<std::string>> read_desktop_name(const Pool& pool);
// The stored name, else the machine's host name.
Result<std::string> desktop_name_or_host(const Pool& pool);
// The stored server identity (a temporary new one when it cannot be read or stored) and the
// desktop name (the host name when unset, blank or unreadable). Never fails.
ServerIdentity read_server_identity(const Pool& pool);
// Loads the key pair, or makes and stores one when no usable key is stored. A clear 64-hex key from
// an older version is rewritten in protected form. A locked or unreachable secret store is an error.
Result<StaticKeypair> load_or_create_noise_keypair(const Pool& pool);
}  // namespace sync

// The machine's host name.
std::string host_name();

asio::awaitable<Result<std::optional<std::string>>> read_desktop_name(Pool pool);

}  // namespace storage
