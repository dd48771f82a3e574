/*
 * Keeps the OBS connection settings in two places: a JSON row in the settings table and the
 * password in the pool's secret store. Saving splits a configuration between the two; loading
 * joins them again only on request. Loading may also write, because a row in an older form goes
 * back through the save path and comes out with a null password. A row that can be neither parsed
 * nor unprotected reads as no configuration, not as an error.
 */
#include "storage/obs_config.hpp"

#include "json/decode.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "storage/settings.hpp"

namespace storage {
namespace {

Result<void> secret_failed(const std::string& message) { return StorageError::other("secret store: " + message); }

}  // namespace

util::Result<ObsConfig> parse_obs_config(std::string_view text) {
  static const json::Shape<ObsConfig, 3> kShape{
      "struct ObsConfig",
      {{{"host", json::Need::required, &json::member<&ObsConfig::host>},
        {"port", json::Need::required,
         [](json::Value v, ObsConfig& out, json::Source) -> json::Result<void> {
           auto p = json::read_u16(v);
           if (!p) return p.error();
           out.port = *p;
           return {};
         }},
        {"password", json::Need::optional, &json::member<&ObsConfig::password>}}}};
  auto doc = json::parse(text);
  if (!doc) return {boost::system::in_place_error, doc.error().text()};
  auto config = json::read_record(doc->root(), kShape, json::Source::argument);
  if (!config) return {boost::system::in_place_error, config.error().text()};
  return *config;
}

std::string obs_config_to_json(const ObsConfig& config) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("host", config.host).member("port", static_cast<std::uint32_t>(config.port)).key("password");
  // The key is already written, so exactly one value must follow in either branch; an empty
  // password is written as "" and not as null.
  if (config.password) {
    w.string(*config.password);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

namespace sync {

Result<std::optional<std::string>> load_obs_password(const Pool& pool) {
  // A missing store is an error here, while a store without the entry gives an empty optional.
  const auto& store = pool.secrets();
  if (!store) return StorageError::other("no secret store is available for the OBS password");
  auto found = store->lookup(kObsPasswordSecret);
  if (!found) return StorageError::other("secret store: " + found.error());
  return std::move(*found);
}

Result<void> save_obs_config(const Pool& pool, const std::optional<ObsConfig>& config) {
  const auto& store = pool.secrets();
  if (!config) {
    // The row goes first here: if removing the secret then fails, the caller gets an error
    // although the row is already gone.
    if (auto r = sync::delete_setting(pool, keys::kObsConfig); !r) return r;
    if (!store) return {};
    if (auto r = store->remove(kObsPasswordSecret); !r) return secret_failed(r.error());
    return {};
  }
  // The secret goes first, so a failure never leaves a row whose password is lost.
  if (config->password && !config->password->empty()) {
    if (!store) return StorageError::other("no secret store is available for the OBS password");
    if (auto r = store->store(kObsPasswordSecret, "Vorpane OBS WebSocket password", *config->password); !r) {
      return secret_failed(r.error());
    }
  } else if (store) {
    // Drops the secret of an earlier configuration, which would otherwise be joined to the new
    // host at the next load with password.
    if (auto r = store->remove(kObsPasswordSecret); !r) return secret_failed(r.error());
  }
  // Only this copy loses its password; the null it writes is what load_obs_config recognises as
  // the current form.
  ObsConfig row = *config;
  row.password.reset();
  return sync::set_setting(pool, keys::kObsConfig, obs_config_to_json(row));
}

Result<std::optional<ObsConfig>> load_obs_config(const Pool& pool) {
  auto stored = sync::get_setting(pool, keys::kObsConfig);
  if (!stored) return stored.error();
  if (!*stored) return std::optional<ObsConfig>{};
  std::optional<ObsConfig> config;
  bool current_form = false;
  if (auto clear = parse_obs_config(**stored)) {
    config = *clear;
    // Even an empty password in the row counts as an older form and causes a rewrite.
    current_form = !clear->password;
  } else {
    // An older row: the whole record as a protected value.
    auto opened = unprotect_value(pool, trim_white_space(**stored));
    if (!opened || !*opened) return std::optional<ObsConfig>{};
    auto parsed = parse_obs_config(**opened);
    if (!parsed) return std::optional<ObsConfig>{};
    config = *parsed;
  }
  if (current_form) return config;
  // Move the password to the secret store and keep the row in the current form. If that fails the
  // row stays as it was and the configuration still carries its password.
  if (sync::save_obs_config(pool, config)) {
    // An empty password stays in the result, so load_obs_config_with_password returns it without
    // asking the store.
    if (config->password && !config->password->empty()) config->password.reset();
  }
  return config;
}

Result<std::optional<ObsConfig>> load_obs_config_with_password(const Pool& pool) {
  auto config = sync::load_obs_config(pool);
  // Errors, an absent configuration and a password still carried after a failed move are passed on
  // unchanged.
  if (!config || !*config || (*config)->password) return config;
  auto password = sync::load_obs_password(pool);
  if (!password) return password.error();
  (*config)->password = std::move(*password);
  return config;
}

}  // namespace sync
}  // namespace storage
