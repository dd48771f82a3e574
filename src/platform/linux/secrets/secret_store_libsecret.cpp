// The Secret Service through libsecret. Items are found without unlocking first, so that a locked
// keyring is told apart from a missing secret; reading or writing never prompts: a locked keyring is
// an error until the user unlocks it (`unlock`, the one call that prompts). The service is started
// through D-Bus activation before anything of it is read, and a failed answer is never taken for a
// service without a keyring.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "platform/linux/secrets/secret_store.hpp"

namespace platform::linux_impl {
namespace {

// Hands out the one schema used for storing, searching and deleting. It is a function static, so
// the pointer stays valid as long as libsecret may use it. With SECRET_SCHEMA_NONE the schema's
// own name takes part in matching, so another program's item that also has a "name" attribute is
// not found.
const SecretSchema* schema() {
  // The attribute list is read up to the entry whose name is null, so a new attribute has to go
  // before that entry.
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

// Turns `err` into text and frees it. The pointer comes by value, so the caller's variable still
// holds the old address afterwards and must not be read again. Null is accepted and reads as
// "unknown error".
std::string take_error(GError* err, std::string_view what) {
  std::string msg = std::string(what) + ": " + (err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return msg;
}

// Asks the bus daemon, not the service itself, so the check starts nothing. NameHasOwner takes the
// name and answers with a boolean; any other `method` is called without arguments and must answer
// with a list of strings, which is then searched. A failed call counts as "no".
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
    // g_variant_get writes a gboolean, which is an int, so a C++ bool must not be passed here.
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
  }
  // The expected type "(as)" fits calls such as ListActivatableNames; a reply of another type
  // comes back as an error.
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
  // "&s" lends a pointer into the reply, so `n` is valid only until the reply is released below.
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
// The keyring that lives in memory for the length of a login. default_collection does not count it
// as a keyring of the user's.
constexpr const char* kSessionCollection = "/org/freedesktop/secrets/collection/session";

// Every call on the way to the keyring's prompt shares one deadline, so that a service that cannot
// answer is told apart within seconds, not after D-Bus's own 25 s.
class Deadline {
 public:
  // Measured on the steady clock, so setting the system time neither shortens nor stretches the
  // wait.
  explicit Deadline(std::chrono::milliseconds within) : end_(std::chrono::steady_clock::now() + within) {}
  // Time left for the next call, at least 50 ms. With 5000 ms in all, a call made after 4980 ms
  // gets 50 rather than 20, and one made after 6000 ms gets 50 rather than -1000. A negative
  // number must not reach GDBus, where -1 selects its default timeout. Calls made late can
  // therefore run a little past the deadline.
  int ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 50));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};
constexpr std::chrono::milliseconds kAnswerWithin{5000};

using Reply = util::Result<GVariant*>;

// Makes one blocking call and gives the caller a reply it must unref. `args` may be floating, as
// the call takes it over. A reply whose type is not `reply_type` becomes an error, so callers can
// unpack with a fixed format string. The error text starts with the method's name.
Reply call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
           GVariant* args, const char* reply_type, const Deadline& d) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                            G_DBUS_CALL_FLAGS_NONE, d.ms(), nullptr, &err);
  if (!r) return util::err<GVariant*>(take_error(err, method));
  return r;
}

Reply service_call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args,
                   const char* reply_type, const Deadline& d) {
  return call(bus, kService, path, iface, method, args, reply_type, d);
}

// Started the way D-Bus activation allows (a session whose keyring daemon is not running yet) before
// anything of it is read: a service that is not running answers nothing, which is no answer.
util::Result<void> start_service(GDBusConnection* bus, const Deadline& d) {
  // The bus refuses to start a name that only a running process provides.
  auto owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", kService), "(b)", d);
  if (!owned) return "the session bus did not answer: " + owned.error();
  gboolean running = FALSE;
  g_variant_get(*owned, "(b)", &running);
  g_variant_unref(*owned);
  if (running) return {};
  // The answer's code is not looked at: the bus reports either "started" or "already running", and
  // both will do. So it does no harm if another program starts the service between the two calls.
  auto r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
                g_variant_new("(su)", kService, 0u), "(u)", d);
  if (!r) return "the Secret Service did not start: " + r.error();
  g_variant_unref(*r);
  return {};
}

// Reads one property and takes it out of its variant wrapper. The inner value holds its own
// reference, so the reply can go first; the caller unrefs the value. A variant may carry a value
// of whatever type, so the caller has to check the type before reading it.
util::Result<GVariant*> property(GDBusConnection* bus, const char* path, const char* iface, const char* name,
                                 const Deadline& d) {
  auto r =
      service_call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)", d);
  if (!r) return r;
  GVariant* v = nullptr;
  g_variant_get(*r, "(v)", &v);
  g_variant_unref(*r);
  return v;
}

// The default collection as the service tells it, asked afresh (libsecret's proxies may hold old
// properties). `none` only when the service says it has no collection at all: then one may be made.
struct DefaultCollection {
  // `not_default` means that a keyring other than the session one exists but the "default" alias
  // points to none.
  enum class Kind { found, none, not_default } kind = Kind::none;
  // The collection's object path for `found`, otherwise empty.
  std::string path;
  // Meaningful only for `found`. It starts as true, so a state that was not read cannot pass for
  // an open keyring.
  bool locked = true;
};

// Starts the service if needed, then resolves the "default" alias. With a target, its Locked
// property is read; without one, the list of collections decides between `none` and `not_default`.
// A failed step returns an error instead of one of the three kinds, because unlock() makes a new
// keyring on `none`.
util::Result<DefaultCollection> default_collection(GDBusConnection* bus, const Deadline& d) {
  using Out = DefaultCollection;
  if (auto r = start_service(bus, d); !r) return util::err<Out>(r.error());
  auto alias = service_call(bus, kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)", d);
  if (!alias) return util::err<Out>(alias.error());
  const gchar* path = nullptr;
  g_variant_get(*alias, "(&o)", &path);
  Out out;
  // `path` points into the reply, so it is copied before the reply is released.
  out.path = path ? path : "/";
  g_variant_unref(*alias);
  // The service answers "/" when the alias has no target. From there an empty list, or one with
  // only the session collection, leaves the kind at `none`, while session plus "login" gives
  // `not_default`.
  if (out.path == "/") {
    auto all = property(bus, kServicePath, kServiceIface, "Collections", d);
    if (!all) return util::err<Out>(all.error());
    if (!g_variant_is_of_type(*all, G_VARIANT_TYPE("ao"))) {
      g_variant_unref(*all);
      return util::err<Out>("the Secret Service gave no list of its collections");
    }
    GVariantIter it;
    const gchar* c = nullptr;
    g_variant_iter_init(&it, *all);
    while (g_variant_iter_next(&it, "&o", &c))
      if (std::string_view(c) != kSessionCollection) out.kind = Out::Kind::not_default;
    g_variant_unref(*all);
    out.path.clear();
    return out;
  }
  auto locked = property(bus, out.path.c_str(), "org.freedesktop.Secret.Collection", "Locked", d);
  if (!locked) return util::err<Out>(locked.error());
  // The type is checked first, as g_variant_get_boolean may only be called on a boolean.
  if (!g_variant_is_of_type(*locked, G_VARIANT_TYPE_BOOLEAN)) {
    g_variant_unref(*locked);
    return util::err<Out>("the default collection tells no locked state");
  }
  out.locked = g_variant_get_boolean(*locked);
  g_variant_unref(*locked);
  out.kind = Out::Kind::found;
  return out;
}

// Shows the service's prompt and waits for the user's answer (no time limit: they type a password),
// or for the service to go away. A dismissed prompt is the user's answer, not a failure.
util::Result<void> run_prompt(GDBusConnection* bus, const std::string& prompt, const Deadline& d) {
  // Lives on this stack frame and is written by both callbacks below, so both must be removed
  // before the function returns.
  struct Wait {
    bool done = false;
    bool gone = false;
  } wait;
  // GDBus delivers signals to the context that is the thread's default at the time of subscribing.
  // A private one, pushed first, lets the loop below run these two callbacks without running the
  // program's other handlers in the middle of this call.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  // Subscribed before the prompt is opened, since a quick answer could otherwise arrive unheard
  // and the loop would wait on. The signal's arguments are ignored, so a dismissed prompt also
  // ends as success; a caller that needs an open keyring asks state() afterwards.
  guint completed = g_dbus_connection_signal_subscribe(
      bus, kService, "org.freedesktop.Secret.Prompt", "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer w) {
        static_cast<Wait*>(w)->done = true;
      },
      &wait, nullptr);
  // The vanished handler also runs if the name has no owner when the watch begins, so a service
  // that has already gone ends the wait too.
  guint owner = g_bus_watch_name_on_connection(
      bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer w) { static_cast<Wait*>(w)->gone = true; }, &wait, nullptr);
  // The deadline covers only the opening of the prompt, not the wait for the user.
  auto shown =
      service_call(bus, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Prompt", g_variant_new("(s)", ""), "()", d);
  if (shown) {
    g_variant_unref(*shown);
    while (!wait.done && !wait.gone) g_main_context_iteration(ctx, TRUE);
  }
  // Both callbacks go before the context is popped and `wait` leaves scope. The result is examined
  // only after this, so every outcome is cleaned up the same way.
  g_bus_unwatch_name(owner);
  g_dbus_connection_signal_unsubscribe(bus, completed);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (!shown) return "the keyring's prompt did not open: " + shown.error();
  // `done` is what counts: an answer that came just before the service left is still an answer.
  if (!wait.done) return std::string("the Secret Service ended while its prompt was open");
  return {};
}

// Holds one reference to the session bus connection. `bus` is null when there is no session bus,
// so users test it first. It cannot be copied, as two copies would release the same reference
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
// Marks the text as an error explicitly, because the value of a lookup is itself made from a
// string.
Lookup lookup_failed(std::string message) { return util::err<std::optional<std::string>>(std::move(message)); }

// Keeps nothing between calls, so a keyring that was locked, opened or replaced meanwhile is seen
// by the next one.
class SecretServiceStore final : public SecretStore {
 public:
  SecretBackend backend() const override { return SecretBackend::SecretService; }

  // Has three outcomes: the secret, an empty optional when no item has the name, and an error for
  // the rest, a locked keyring included. Callers must not treat the error as "not stored".
  util::Result<std::optional<std::string>> lookup(std::string_view name) override {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!svc) return lookup_failed(take_error(err, "Secret Service unreachable"));
    std::unique_ptr<SecretService, decltype(&g_object_unref)> svc_ref(svc, g_object_unref);
    std::string key(name);
    // The table has no free functions and only borrows its pointers, so `key` must outlive it. The
    // copy also gives the terminating zero that a string_view lacks.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("name"), key.data());
    // SECRET_SEARCH_ALL without the unlock flag returns locked matches as well, which is what
    // makes the check further down possible.
    GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
    g_hash_table_unref(attrs);
    // `err` is tested, not the list, since a null list is also the normal result of finding
    // nothing.
    if (err) return lookup_failed(take_error(err, "Secret Service search failed"));
    if (!items) return std::optional<std::string>{};
    // If several items match, the first is used. It gets its own reference before the list drops
    // the ones it holds.
    auto* item = static_cast<SecretItem*>(g_object_ref(items->data));
    g_list_free_full(items, g_object_unref);
    std::unique_ptr<SecretItem, decltype(&g_object_unref)> item_ref(item, g_object_unref);

    if (secret_item_get_locked(item)) return lookup_failed(std::string("the keyring is locked"));
    if (!secret_item_load_secret_sync(item, nullptr, &err))
      return lookup_failed(take_error(err, "Secret Service read failed"));
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return lookup_failed(std::string("Secret Service read failed: no secret"));
    gsize len = 0;
    // `bytes` belongs to `value`, so the text is copied by length before the value is released.
    const gchar* bytes = secret_value_get(value, &len);
    std::string out(bytes, len);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(out)};
  }

  // Writes only when state() has just found an open default keyring; without a bus or an answer it
  // refuses too, with the same message.
  util::Result<void> store(std::string_view name, std::string_view label, std::string_view secret) override {
    // Writing into a locked or missing keyring would prompt (to unlock it, or to make it).
    if (state() != SecretStoreState::ready) return std::string("Secret Service write failed: the keyring is locked");
    GError* err = nullptr;
    std::string key(name), lab(label), text(secret);
    // An item in the default collection with the same schema and name is updated, not doubled. The
    // attribute arguments must end with a null.
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, lab.c_str(), text.c_str(), nullptr, &err,
                                    "name", key.c_str(), nullptr)) {
      std::fill(text.begin(), text.end(), '\0');
      return take_error(err, "Secret Service write failed");
    }
    std::fill(text.begin(), text.end(), '\0');
    return {};
  }

  // Says `ready` for just one case, a default keyring that is found and open. No bus, no answer,
  // no keyring and no default one all read as `locked`; the debug line keeps the reason when the
  // service failed to answer.
  SecretStoreState state() override {
    BusRef b;
    if (!b.bus) return SecretStoreState::locked;
    Deadline d(kAnswerWithin);
    auto c = default_collection(b.bus, d);
    if (!c) {
      vlog::debug(vlog::kRoot, "the Secret Service gave no state", {vlog::field("error", c.error())});
      return SecretStoreState::locked;
    }
    using Kind = DefaultCollection::Kind;
    return c->kind == Kind::found && !c->locked ? SecretStoreState::ready : SecretStoreState::locked;
  }

  // Up to the prompt, every step answers within the deadline: a service that cannot be started or
  // does not answer is reported, never taken for one without a keyring.
  util::Result<void> unlock() override {
    BusRef b;
    if (!b.bus) return std::string("no session bus");
    Deadline d(kAnswerWithin);
    auto c = default_collection(b.bus, d);
    if (!c) return c.error();
    using Kind = DefaultCollection::Kind;
    // Making a keyring here would set up a new default beside those the user already has, so this
    // case ends as an error.
    if (c->kind == Kind::not_default)
      return std::string("the Secret Service keeps keyrings but none is its default one");
    if (c->kind == Kind::found && !c->locked) return {};
    // Both calls may answer that a prompt must be shown first. CreateCollection returns
    // (collection, prompt) and Unlock returns (unlocked paths, prompt), hence the two unpacking
    // formats below.
    Reply r = c->kind == Kind::none
                  // The service has no keyring at all: it asks for the password of a new one.
                  ? service_call(b.bus, kServicePath, kServiceIface, "CreateCollection",
                                 g_variant_new_parsed("({'org.freedesktop.Secret.Collection.Label': <'Login'>}, "
                                                      "'default')"),
                                 "(oo)", d)
                  : service_call(b.bus, kServicePath, kServiceIface, "Unlock",
                                 g_variant_new("(@ao)", g_variant_new_objv(std::array{c->path.c_str()}.data(), 1)),
                                 "(aoo)", d);
    if (!r) return r.error();
    const gchar* prompt = nullptr;
    if (c->kind == Kind::none)
      g_variant_get(*r, "(&o&o)", nullptr, &prompt);
    else
      g_variant_get(*r, "(@ao&o)", nullptr, &prompt);
    // Copied because `prompt` points into the reply that is released next.
    std::string prompt_path = prompt ? prompt : "/";
    g_variant_unref(*r);
    // "/" means that no prompt is needed and the work is already done.
    if (prompt_path == "/") return {};
    return run_prompt(b.bus, prompt_path, d);
  }

  // Deleting a name that is not stored succeeds: the call's boolean only tells whether something
  // was removed, so `err` alone decides.
  util::Result<void> remove(std::string_view name) override {
    GError* err = nullptr;
    std::string key(name);
    secret_password_clear_sync(schema(), nullptr, &err, "name", key.c_str(), nullptr);
    if (err) return take_error(err, "Secret Service delete failed");
    return {};
  }
};

}  // namespace

// True when the service is running or when the bus could start it on demand. The second question
// is asked only if the first says no.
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

// Tells whether at least one item of our schema exists, whatever its name. Nothing is unlocked or
// read, so items in a locked keyring count too. A failed connection or search reads as false.
bool secret_service_holds_ours() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) {
    if (err) g_error_free(err);
    return false;
  }
  // Left empty on purpose: the schema's name alone then limits the match.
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
// Keeps the two subscriptions alive and ends them when destroyed. An id of 0 means not subscribed.
// The connection is released last because both removals concern it.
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

// The returned handle is the watch: dropping the last copy ends it, as shared_ptr<void> still runs
// SecretWatch's destructor. Without a session bus the handle is valid but reports nothing.
// `changed` is called untested, so it must not be empty.
std::shared_ptr<void> watch_secret_service(std::function<void()> changed) {
  auto w = std::make_shared<SecretWatch>();
  w->changed = std::move(changed);
  w->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!w->bus) return w;
  // Every signal of the service (a collection changed, made or deleted, a property changed).
  w->signals = g_dbus_connection_signal_subscribe(
      w->bus, kService, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<SecretWatch*>(data)->changed();
      },
      w.get(), nullptr);
  // Reports when the service appears, which includes one that is already running when the watch
  // begins. No handler is given for its disappearance.
  w->name = g_bus_watch_name_on_connection(
      w->bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<SecretWatch*>(data)->changed(); },
      nullptr, w.get(), nullptr);
  return w;
}

}  // namespace platform::linux_impl
