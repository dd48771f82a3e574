// A plug-in's own secrets (tokens, passwords of its settings) in the desktop's secret store, so they
// never sit in the web view's storage. Each is kept under "plugin-<length of id>-<id>.<name>" (a key
// no other pair of id and name produces), or for an id too long for that, under the id's SHA-256.
// One stored under the older "plugin.<id>.<name>" is copied to its new key when it is first read;
// the old item is removed only where no other pair of id and name could have written it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "util/result.hpp"

namespace plugins {

util::Result<std::optional<std::string>> secret_get(platform::SecretStore& store, std::string_view plugin_id,
                                                    std::string_view name);
util::Result<void> secret_set(platform::SecretStore& store, std::string_view plugin_id, std::string_view name,
                              std::string_view value);
util::Result<void> secret_delete(platform::SecretStore& store, std::string_view plugin_id, std::string_view name);

}  // namespace plugins
