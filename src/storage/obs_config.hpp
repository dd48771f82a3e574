// The OBS connection settings as kept under `obs_config`: the row holds compact JSON with
// "password" null; the password itself lives in the secret store. Older rows (a protected value, or
// clear JSON that still carries the password) are read and rewritten in the current form.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/pool.hpp"

namespace storage {

struct ObsConfig {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> password;

  friend bool operator==(const ObsConfig&, const ObsConfig&) = default;
};

// Name of the OBS password in the secret store.
inline constexpr std::string_view kObsPasswordSecret = "obs-websocket-password";

// JSON form: {"host":..,"port":..,"password":..|null}; reading also takes [host, port, password],
// ignores other members, refuses a repeated member or a port outside 0..65535, allows trailing blanks.
util::Result<ObsConfig> parse_obs_config(std::string_view json);
std::string obs_config_to_json(const ObsConfig& config);  // compact, members in that order

namespace sync {
// The stored configuration, or none (absent or unreadable). Older forms are migrated: the password
// moves to the secret store and the row is rewritten with "password" null; the result then carries
// no password (the connection takes it from the secret store). If that move fails, the row stays
// and the result carries the old password.
Result<std::optional<ObsConfig>> load_obs_config(const Pool& pool);
// As load_obs_config, with the password filled in from the secret store (for obs_get_config).
Result<std::optional<ObsConfig>> load_obs_config_with_password(const Pool& pool);
// With a configuration: the password is stored in (or, absent or empty, removed from) the secret
// store first, then the row is written with "password" null. Without: the row is deleted, then the
// password removed. A secret-store failure is `Other` with the store's message.
Result<void> save_obs_config(const Pool& pool, const std::optional<ObsConfig>& config);
// The OBS password from the secret store, or none.
Result<std::optional<std::string>> load_obs_password(const Pool& pool);
}  // namespace sync

asio::awaitable<Result<std::optional<ObsConfig>>> load_obs_config_with_password(Pool pool);
asio::awaitable<Result<void>> save_obs_config(Pool pool, std::optional<ObsConfig> config);
asio::awaitable<Result<std::optional<std::string>>> load_obs_password(Pool pool);

}  // namespace storage
