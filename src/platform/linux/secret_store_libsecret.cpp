// The Secret Service through libsecret. Items are found without unlocking first, so that a locked
// keyring is told apart from a missing secret: a locked item is unlocked (which may prompt), and if
// it stays locked that is an error.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/linux/secret_store.hpp"

namespace platform::linux_impl {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.vorpane.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

std::string take_error(GError* err, std::string_view what) {
  std::string msg = std::string(what) + ": " + (err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return msg;
}

bool bus_has_name(GDBusConnection* bus, const char* method, const char* name) {
  GError* err = nullptr;
  GVariant* reply = nullptr;
  if (std::string_view(method) == "NameHasOwner") {
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method, g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) {
      if (err) g_error_free(err);
      return false;
    }
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
  }
  reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) {
    if (err) g_error_free(err);
    return false;
  }
  bool found = false;
  GVariantIter* it = nullptr;
  const gchar* n = nullptr;
  g_variant_get(reply, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &n)) {
    if (std::string_view(n) == name) found = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return found;
}

using Lookup = util::Result<std::optional<std::string>>;
Lookup lookup_failed(std::string message) { return util::err<std::optional<std::string>>(std::move(message)); }

class SecretServiceStore final : public SecretStore {
 public:
  SecretBackend backend() const override { return SecretBackend::SecretService; }

  util::Result<std::optional<std::string>> lookup(std::string_view name) override {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!svc) return lookup_failed(take_error(err, "Secret Service unreachable"));
    std::unique_ptr<SecretService, decltype(&g_object_unref)> svc_ref(svc, g_object_unref);
    std::string key(name);
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("name"), key.data());
    GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
    g_hash_table_unref(attrs);
    if (err) return lookup_failed(take_error(err, "Secret Service search failed"));
    if (!items) return std::optional<std::string>{};
    auto* item = static_cast<SecretItem*>(g_object_ref(items->data));
    g_list_free_full(items, g_object_unref);
    std::unique_ptr<SecretItem, decltype(&g_object_unref)> item_ref(item, g_object_unref);

    if (secret_item_get_locked(item)) {
      GList one{item, nullptr, nullptr};
      GList* unlocked = nullptr;
      secret_service_unlock_sync(svc, &one, nullptr, &unlocked, &err);
      if (unlocked) g_list_free_full(unlocked, g_object_unref);
      if (err) return lookup_failed(take_error(err, "the keyring is locked"));
      if (secret_item_get_locked(item)) return lookup_failed(std::string("the keyring is locked"));
    }
    if (!secret_item_load_secret_sync(item, nullptr, &err))
      return lookup_failed(take_error(err, "Secret Service read failed"));
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return lookup_failed(std::string("Secret Service read failed: no secret"));
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string out(bytes, len);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(out)};
  }

  util::Result<void> store(std::string_view name, std::string_view label, std::string_view secret) override {
    GError* err = nullptr;
    std::string key(name), lab(label), text(secret);
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, lab.c_str(), text.c_str(), nullptr, &err,
                                    "name", key.c_str(), nullptr)) {
      std::fill(text.begin(), text.end(), '\0');
      return take_error(err, "Secret Service write failed");
    }
    std::fill(text.begin(), text.end(), '\0');
    return {};
  }

  util::Result<void> remove(std::string_view name) override {
    GError* err = nullptr;
    std::string key(name);
    secret_password_clear_sync(schema(), nullptr, &err, "name", key.c_str(), nullptr);
    if (err) return take_error(err, "Secret Service delete failed");
    return {};
  }
};

}  // namespace

bool secret_service_available() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  bool found = bus_has_name(bus, "NameHasOwner", "org.freedesktop.secrets") ||
               bus_has_name(bus, "ListActivatableNames", "org.freedesktop.secrets");
  g_object_unref(bus);
  return found;
}

std::shared_ptr<SecretStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace platform::linux_impl
