// The Secret Service through libsecret. Items are found without unlocking first, so that a locked
// keyring is told apart from a missing secret; reading or writing never prompts: a locked keyring is
// an error until the user unlocks it (`unlock`, the one call that prompts).
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/linux/secret_store.hpp"

namespace platform::linux_impl {
namespace {

// Keeps secrets as items of the desktop keyring, and tells callers whether that keyring exists, is
// unlocked and already holds items of this schema. Two paths lead to the service: plain D-Bus
// calls answer the questions about state, while libsecret searches, reads, writes, unlocks and
// deletes. The store object keeps no state of its own, so each call asks the service anew. Items
// are found by the schema and a single "name" attribute, which therefore must stay the same in
// every call. A watcher at the end reports changes, so that a caller can ask for the state again.
const SecretSchema* schema() {
  // Static because callers are handed a pointer to it. Without flags the schema's name takes part
  // in matching, so renaming it would leave existing items unfound. The entry with a null name
  // ends the attribute list.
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

// Takes ownership of the error and frees it; the caller's pointer is dangling afterwards. A null
// error still gives a readable message.
std::string take_error(GError* err, std::string_view what) {
  std::string msg = std::string(what) + ": " + (err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return msg;
}

// Handles two reply shapes: NameHasOwner takes the name and answers a boolean, while another
// method is called without arguments and must answer a list of names to search. A failed call or
// one that exceeds 5000 ms counts as "no".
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
  // "&s" borrows each string from the reply, so the names are valid only until the reply is
  // released below.
  while (g_variant_iter_loop(it, "&s", &n)) {
    if (std::string_view(n) == name) found = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return found;
}

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";

// Asks the service only if it is already running: NO_AUTO_START keeps a mere question about state
// from launching it. Errors are dropped, so null stands for any failure. The caller owns a
// non-null reply.
GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args,
               const char* reply_type) {
  return g_dbus_connection_call_sync(bus, kService, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
}

// The default collection's object path, asked afresh (libsecret's proxies may hold old
// properties); empty when there is none or its object is gone (a login keyring never made).
std::string default_collection(GDBusConnection* bus, bool* locked) {
  GVariant* r = call(bus, kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!r) return {};
  const gchar* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  // The path is borrowed from the reply, so it is copied before the reply is released.
  std::string out = path ? path : "";
  g_variant_unref(r);
  // The Secret Service answers "/" when no collection has the alias.
  if (out.empty() || out == "/") return {};
  GVariant* p = call(bus, out.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
  // The alias can name an object that no longer exists; then this property read fails and the
  // collection counts as missing. `locked` keeps the caller's value on such early returns.
  if (!p) return {};
  GVariant* v = nullptr;
  g_variant_get(p, "(v)", &v);
  *locked = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  g_variant_unref(p);
  return out;
}

// Holds one reference to the shared session bus connection for a scope; `bus` is null when there
// is no session bus. Copying is disabled because two owners would release the same reference
// twice.
struct BusRef {
  GDBusConnection* bus = nullptr;
  BusRef() : bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~BusRef() {
    if (bus) g_object_unref(bus);
  }
  BusRef(const BusRef&) = delete;
  BusRef& operator=(const BusRef&) = delete;
};

using Lookup = util::Result<std::optional<std::string>>;
Lookup lookup_failed(std::string message) { return util::err<std::optional<std::string>>(std::move(message)); }

class SecretServiceStore final : public SecretStore {
 public:
  SecretBackend backend() const override { return SecretBackend::SecretService; }

  // Searches, takes the first match and loads its secret. No match is success without a value; a
  // locked item is an error, so a caller does not mistake it for a secret that was never stored.
  util::Result<std::optional<std::string>> lookup(std::string_view name) override {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!svc) return lookup_failed(take_error(err, "Secret Service unreachable"));
    std::unique_ptr<SecretService, decltype(&g_object_unref)> svc_ref(svc, g_object_unref);
    std::string key(name);
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    // The table has no free functions and merely borrows both strings, so `key` must outlive it.
    g_hash_table_insert(attrs, const_cast<char*>("name"), key.data());
    // SEARCH_ALL asks for all matches, and neither unlocking nor loading is requested: locked
    // items are returned as they are, without a prompt, and the secret has to be loaded separately
    // below.
    GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
    g_hash_table_unref(attrs);
    if (err) return lookup_failed(take_error(err, "Secret Service search failed"));
    if (!items) return std::optional<std::string>{};
    // Takes its own reference first, because freeing the list releases the one the list holds.
    auto* item = static_cast<SecretItem*>(g_object_ref(items->data));
    g_list_free_full(items, g_object_unref);
    std::unique_ptr<SecretItem, decltype(&g_object_unref)> item_ref(item, g_object_unref);

    if (secret_item_get_locked(item)) return lookup_failed(std::string("the keyring is locked"));
    if (!secret_item_load_secret_sync(item, nullptr, &err))
      return lookup_failed(take_error(err, "Secret Service read failed"));
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return lookup_failed(std::string("Secret Service read failed: no secret"));
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    // Copied by length, so zero bytes inside the value survive, and copied before the value is
    // released.
    std::string out(bytes, len);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(out)};
  }

  util::Result<void> store(std::string_view name, std::string_view label, std::string_view secret) override {
    // Writing into a locked or missing keyring would prompt (to unlock it, or to make it).
    if (state() != SecretStoreState::ready) return std::string("Secret Service write failed: the keyring is locked");
    GError* err = nullptr;
    // libsecret wants zero-terminated strings, which a string_view does not promise, hence the
    // copies. An item with the same name in the collection is updated rather than doubled.
    std::string key(name), lab(label), text(secret);
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, lab.c_str(), text.c_str(), nullptr, &err,
                                    "name", key.c_str(), nullptr)) {
      // The local copy of the secret is overwritten on the failure path as well as after a
      // successful write.
      std::fill(text.begin(), text.end(), '\0');
      return take_error(err, "Secret Service write failed");
    }
    std::fill(text.begin(), text.end(), '\0');
    return {};
  }

  // Folds no bus, no default collection and a locked collection into `locked`; callers cannot tell
  // these apart here.
  SecretStoreState state() override {
    BusRef b;
    bool locked = true;
    // The order matters: default_collection fills `locked` before the last test reads it. It
    // starts as true, so an unanswered question does not look like an open keyring.
    if (!b.bus || default_collection(b.bus, &locked).empty() || locked) return SecretStoreState::locked;
    return SecretStoreState::ready;
  }

  // Returns at once if the default collection is open, else creates or unlocks it, which may
  // prompt. Success can also mean that the user dismissed the prompt, so callers have to ask
  // state() for the outcome.
  util::Result<void> unlock() override {
    BusRef b;
    if (!b.bus) return std::string("Secret Service unreachable: no session bus");
    bool locked = true;
    std::string path = default_collection(b.bus, &locked);
    if (!path.empty() && !locked) return {};
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!svc) return take_error(err, "Secret Service unreachable");
    std::unique_ptr<SecretService, decltype(&g_object_unref)> svc_ref(svc, g_object_unref);
    if (path.empty()) {
      // No login keyring yet: the desktop asks for the password of a new one.
      SecretCollection* made = secret_collection_create_sync(svc, "Login", SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_CREATE_NONE, nullptr, &err);
      if (made) g_object_unref(made);
    } else {
      SecretCollection* c =
          secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
      if (!c) return take_error(err, "Secret Service unlock failed");
      // A one-element list on the stack, as the call needs a list; it must not be passed to a GLib
      // list-freeing function.
      GList one{c, nullptr, nullptr};
      GList* unlocked = nullptr;
      secret_service_unlock_sync(svc, &one, nullptr, &unlocked, &err);
      if (unlocked) g_list_free_full(unlocked, g_object_unref);
      g_object_unref(c);
    }
    // A dismissed prompt is the user's answer, not a failure.
    if (err && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return take_error(err, "Secret Service unlock failed");
    // Only a cancelled prompt gets here with an error set; it still has to be freed.
    if (err) g_error_free(err);
    return {};
  }

  util::Result<void> remove(std::string_view name) override {
    GError* err = nullptr;
    std::string key(name);
    // The return value is also false when nothing matched, so the error alone decides: removing an
    // absent secret succeeds.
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
  // A running service is enough; the list of activatable names is fetched only if the name has no
  // owner yet.
  bool found = bus_has_name(bus, "NameHasOwner", "org.freedesktop.secrets") ||
               bus_has_name(bus, "ListActivatableNames", "org.freedesktop.secrets");
  g_object_unref(bus);
  return found;
}

std::shared_ptr<SecretStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

// Searches by schema with no attributes, so one item of any name is enough, and locked items count
// because no unlocking is asked. An unreachable service or a failed search gives false.
bool secret_service_holds_ours() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) {
    if (err) g_error_free(err);
    return false;
  }
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  if (err) g_error_free(err);
  bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return found;
}

namespace {
// The state behind a watch handle. The bus callbacks hold a raw pointer to it, so destruction
// first cancels both registrations and then drops the connection they need. An id of 0 means that
// the registration was not made.
struct SecretWatch {
  GDBusConnection* bus = nullptr;
  guint signals = 0;
  guint name = 0;
  std::function<void()> changed;
  ~SecretWatch() {
    if (name) g_bus_unwatch_name(name);
    if (bus && signals) g_dbus_connection_signal_unsubscribe(bus, signals);
    if (bus) g_object_unref(bus);
  }
};
}  // namespace

std::shared_ptr<void> watch_secret_service(std::function<void()> changed) {
  auto w = std::make_shared<SecretWatch>();
  w->changed = std::move(changed);
  w->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the handle is still valid but inert: `changed` is not called.
  if (!w->bus) return w;
  // Every signal of the service (a collection changed, made or deleted, a property changed).
  w->signals = g_dbus_connection_signal_subscribe(
      w->bus, kService, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<SecretWatch*>(data)->changed();
      },
      w.get(), nullptr);
  // Covers the service gaining an owner on the bus. If it already has one, GLib reports that too,
  // so `changed` can run soon after the watch begins without anything having changed.
  w->name = g_bus_watch_name_on_connection(
      w->bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<SecretWatch*>(data)->changed(); },
      nullptr, w.get(), nullptr);
  return w;
}

}  // namespace platform::linux_impl
