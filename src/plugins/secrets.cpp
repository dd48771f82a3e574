#include "plugins/secrets.hpp"

#include <sodium.h>

#include "util/encoding.hpp"

namespace plugins {

namespace {

constexpr std::size_t kMaxName = 128;
// Older versions took ids of up to this length.
constexpr std::size_t kMaxOldId = 128;
// A key is a file name where secrets are kept in key files.
constexpr std::size_t kMaxKey = 255;

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The same rule as a manifest's id: a letter or digit first, then letters, digits, ".", "_", "-".
bool valid_part(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max || !alnum(s.front())) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string sha256_hex(std::string_view s) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The older key "plugin.<id>.<name>" is every pair's whose id and name, joined by a dot, spell the
// same text: it is surely this pair's only when no other split of that text makes a valid pair.
bool only_ours(std::string_view id, std::string_view name) {
  const std::string joined = std::string(id) + "." + std::string(name);
  int pairs = 0;
  for (std::size_t dot = joined.find('.'); dot != std::string::npos; dot = joined.find('.', dot + 1))
    if (valid_part(std::string_view(joined).substr(0, dot), kMaxOldId) &&
        valid_part(std::string_view(joined).substr(dot + 1), kMaxName))
      ++pairs;
  return pairs == 1;
}

struct Keys {
  // "plugin-<length of id>-<id>.<name>": the length says where the id ends; where that is too long
  // for a key, "plugin-h-<SHA-256 of id>.<name>".
  std::string current;
  // "plugin.<id>.<name>", which two pairs could share (none for ids older versions refused).
  std::optional<std::string> legacy;
  bool legacy_only_ours = false;
  // Says that this pair deleted its secret while an older item that may be another's stays.
  std::string deleted;
};

util::Result<Keys> keys_of(std::string_view plugin_id, std::string_view name) {
  if (!valid_part(plugin_id, std::string_view::npos))
    return util::err<Keys>("invalid plugin id: " + std::string(plugin_id));
  if (!valid_part(name, kMaxName)) return util::err<Keys>("invalid secret name: " + std::string(name));
  const std::string id(plugin_id), n(name);
  Keys k;
  k.current = "plugin-" + std::to_string(id.size()) + "-" + id + "." + n;
  if (k.current.size() > kMaxKey) k.current = "plugin-h-" + sha256_hex(id) + "." + n;
  if (id.size() <= kMaxOldId && id.size() + n.size() + 8 <= kMaxKey) {
    k.legacy = "plugin." + id + "." + n;
    k.legacy_only_ours = only_ours(id, n);
  }
  k.deleted = "plugin-d-" + sha256_hex(k.current);
  return util::ok(std::move(k));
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
  if (*found || !keys->legacy) return std::move(*found);
  auto deleted = store.lookup(keys->deleted);
  if (!deleted) return util::err<Out>(store_failed(deleted.error()));
  if (*deleted) return Out{};
  // Stored before keys named their id's length: copied to this pair's own key on first use; the old
  // item is removed, once the copy is stored, only where no other pair can own it.
  auto old = store.lookup(*keys->legacy);
  if (!old) return util::err<Out>(store_failed(old.error()));
  if (!*old) return Out{};
  if (auto r = store.store(keys->current, label_of(plugin_id, name), **old); !r)
    return util::err<Out>(store_failed(r.error()));
  if (keys->legacy_only_ours)
    if (auto r = store.remove(*keys->legacy); !r) return util::err<Out>(store_failed(r.error()));
  return std::move(*old);
}

util::Result<void> secret_set(platform::SecretStore& store, std::string_view plugin_id, std::string_view name,
                              std::string_view value) {
  auto keys = keys_of(plugin_id, name);
  if (!keys) return keys.error();
  if (auto r = store.store(keys->current, label_of(plugin_id, name), value); !r) return store_failed(r.error());
  // The current item is read first from now on: an older one of this pair only would be a stale copy.
  if (keys->legacy && keys->legacy_only_ours)
    if (auto r = store.remove(*keys->legacy); !r) return store_failed(r.error());
  return {};
}

util::Result<void> secret_delete(platform::SecretStore& store, std::string_view plugin_id, std::string_view name) {
  auto keys = keys_of(plugin_id, name);
  if (!keys) return keys.error();
  if (auto r = store.remove(keys->current); !r) return store_failed(r.error());
  if (!keys->legacy) return {};
  if (keys->legacy_only_ours) {
    if (auto r = store.remove(*keys->legacy); !r) return store_failed(r.error());
    return {};
  }
  // An older item that may be another pair's stays; this pair no longer reads it.
  auto old = store.lookup(*keys->legacy);
  if (!old) return store_failed(old.error());
  if (*old)
    if (auto r = store.store(keys->deleted, label_of(plugin_id, name) + " (deleted)", "deleted"); !r)
      return store_failed(r.error());
  return {};
}

}  // namespace plugins
