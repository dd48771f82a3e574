#include "plugins/secrets.hpp"

namespace plugins {

namespace {

constexpr std::size_t kMaxPart = 128;

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The same rule as a manifest's id: a letter or digit first, then letters, digits, ".", "_", "-".
bool valid_part(std::string_view s) {
  if (s.empty() || s.size() > kMaxPart || !alnum(s.front())) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

struct Keys {
  std::string current;  // "plugin-<length of id>-<id>.<name>": the length says where the id ends
  std::string legacy;   // "plugin.<id>.<name>", which two pairs could share
};

util::Result<Keys> keys_of(std::string_view plugin_id, std::string_view name) {
  if (!valid_part(plugin_id)) return util::err<Keys>("invalid plugin id: " + std::string(plugin_id));
  if (!valid_part(name)) return util::err<Keys>("invalid secret name: " + std::string(name));
  const std::string id(plugin_id), n(name);
  return util::ok(Keys{"plugin-" + std::to_string(id.size()) + "-" + id + "." + n, "plugin." + id + "." + n});
}

std::string store_failed(const std::string& e) { return "secret store: " + e; }

std::string label_of(std::string_view plugin_id, std::string_view name) {
  return "Vorpane plug-in " + std::string(plugin_id) + ": " + std::string(name);
}

}  // namespace

util::Result<std::optional<std::string>> secret_get(platform::SecretStore& store, std::string_view plugin_id,
                                                    std::string_view name) {
  using Out = std::optional<std::string>;
  auto keys = keys_of(plugin_id, name);
  if (!keys) return util::err<Out>(keys.error());
  auto found = store.lookup(keys->current);
  if (!found) return util::err<Out>(store_failed(found.error()));
  if (*found) return std::move(*found);
  // Stored before keys named their id's length: moved to this pair's own key on first use, the old
  // item removed only once the copy is stored.
  auto old = store.lookup(keys->legacy);
  if (!old) return util::err<Out>(store_failed(old.error()));
  if (!*old) return Out{};
  if (auto r = store.store(keys->current, label_of(plugin_id, name), **old); !r)
    return util::err<Out>(store_failed(r.error()));
  if (auto r = store.remove(keys->legacy); !r) return util::err<Out>(store_failed(r.error()));
  return std::move(*old);
}

util::Result<void> secret_set(platform::SecretStore& store, std::string_view plugin_id, std::string_view name,
                              std::string_view value) {
  auto keys = keys_of(plugin_id, name);
  if (!keys) return keys.error();
  if (auto r = store.store(keys->current, label_of(plugin_id, name), value); !r) return store_failed(r.error());
  // An old item of this name would otherwise be read by the first pair that asks for it.
  if (auto r = store.remove(keys->legacy); !r) return store_failed(r.error());
  return {};
}

util::Result<void> secret_delete(platform::SecretStore& store, std::string_view plugin_id, std::string_view name) {
  auto keys = keys_of(plugin_id, name);
  if (!keys) return keys.error();
  for (const std::string& key : {keys->current, keys->legacy})
    if (auto r = store.remove(key); !r) return store_failed(r.error());
  return {};
}

}  // namespace plugins
