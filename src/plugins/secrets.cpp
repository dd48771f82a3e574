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

util::Result<std::string> key_of(std::string_view plugin_id, std::string_view name) {
  if (!valid_part(plugin_id)) return util::err<std::string>("invalid plugin id: " + std::string(plugin_id));
  if (!valid_part(name)) return util::err<std::string>("invalid secret name: " + std::string(name));
  return util::ok("plugin." + std::string(plugin_id) + "." + std::string(name));
}

std::string store_failed(const std::string& e) { return "secret store: " + e; }

}  // namespace

util::Result<std::optional<std::string>> secret_get(platform::SecretStore& store, std::string_view plugin_id,
                                                    std::string_view name) {
  auto key = key_of(plugin_id, name);
  if (!key) return util::err<std::optional<std::string>>(key.error());
  auto found = store.lookup(*key);
  if (!found) return util::err<std::optional<std::string>>(store_failed(found.error()));
  return std::move(*found);
}

util::Result<void> secret_set(platform::SecretStore& store, std::string_view plugin_id, std::string_view name,
                              std::string_view value) {
  auto key = key_of(plugin_id, name);
  if (!key) return key.error();
  const std::string label = "Vorpane plug-in " + std::string(plugin_id) + ": " + std::string(name);
  if (auto r = store.store(*key, label, value); !r) return store_failed(r.error());
  return {};
}

util::Result<void> secret_delete(platform::SecretStore& store, std::string_view plugin_id, std::string_view name) {
  auto key = key_of(plugin_id, name);
  if (!key) return key.error();
  if (auto r = store.remove(*key); !r) return store_failed(r.error());
  return {};
}

}  // namespace plugins
