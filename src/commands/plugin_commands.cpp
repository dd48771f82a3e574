#include "commands/plugin_commands.hpp"

#include <boost/asio/thread_pool.hpp>

#include "base/log.hpp"
#include "commands/command_support.hpp"
#include "discord/relay.hpp"
#include "json/writer.hpp"
#include "link/records.hpp"
#include "plugins/file_access.hpp"
#include "plugins/folder.hpp"
#include "plugins/http.hpp"
#include "plugins/secrets.hpp"
#include "plugins/sqlite_lookup.hpp"
#include "storage/pages.hpp"
#include "util/runtime.hpp"

namespace commands {

// The `req` argument of plugin_http_request, as the plug-in host sends it.
struct PluginHttpRequestArg {
  plugins::HttpRequest request;
};

}  // namespace commands

namespace json::detail {

template <>
struct Reader<commands::PluginHttpRequestArg> {
  static Result<commands::PluginHttpRequestArg> read(Value v, Source src) {
    if (!v.is_object()) return invalid_type(v, "struct PluginHttpRequest");
    commands::PluginHttpRequestArg out;
    plugins::HttpRequest& r = out.request;
    auto text = [&](std::string_view key, std::string& into) -> Result<void> {
      auto m = v.find(key);
      if (!m) return missing_field(key);
      auto s = read_string(*m);
      if (!s) return s.error();
      into = std::move(*s);
      return {};
    };
    if (auto ok = text("method", r.method); !ok) return ok.error();
    if (auto ok = text("url", r.url); !ok) return ok.error();
    if (auto h = v.find("headers"); h && !h->is_null()) {
      if (!h->is_object()) return invalid_type(*h, "a map");
      std::optional<Error> failed;
      h->for_each_member([&](std::string_view name, Value value) {
        auto s = read_string(value);
        if (!s) {
          failed = s.error();
          return false;
        }
        r.headers.emplace_back(std::string(name), std::move(*s));
        return true;
      });
      if (failed) return *failed;
    }
    if (auto b = v.find("body"); b && !b->is_null()) {
      if (b->is_string()) {
        r.body = {plugins::HttpBody::Kind::raw, std::string(b->as_string())};
      } else {
        r.body = {plugins::HttpBody::Kind::json, commands::to_owned_json(*b).dump()};
      }
    }
    if (auto t = v.find("timeoutMs"); t && !t->is_null()) {
      auto ms = read_u64(*t);
      if (!ms) return ms.error();
      r.timeout_ms = *ms;
    }
    if (auto a = v.find("allowedHosts"); a && !a->is_null()) {
      auto hosts = Reader<std::vector<std::string>>::read(*a, src);
      if (!hosts) return hosts.error();
      r.allowed_hosts = std::move(*hosts);
    }
    return out;
  }
};

}  // namespace json::detail

namespace commands {

namespace {

namespace asio = boost::asio;
using plugins::PluginEnvironment;
using EnvPtr = std::shared_ptr<PluginEnvironment>;

// File, SQLite and HTTP work of the asynchronous commands: blocking, so off the runtime's workers.
// HTTP has threads of its own, so slow servers do not hold up file reads. They and libcurl start
// with the first request, not with the first plug-in command: a back end whose plug-ins fetch
// nothing never loads libcurl. The HTTP set-up comes first, so the threads are joined at exit
// before the TLS library cleans up.
struct HttpReady {
  HttpReady() { plugins::http_global_init(); }
};
struct HttpThreads : HttpReady {
  asio::thread_pool pool{8};
};
// SQLite look-ups have threads of their own too: each ends within its bound, but a plug-in that asks
// for many at once must queue only behind its own, never before a file read, a secret or the listing.
// The listing has its thread: a folder nobody approved costs it a walk, never a plug-in its read.
// Look-ups of one file run two at a time, and files do not wait for each other while fewer than 16
// are looked up at once: a crafted file holds up only look-ups in itself.
struct PluginThreads {
  asio::thread_pool files{2};
  asio::thread_pool listing{1};
  util::KeyedThreads lookups{16, 2};
  asio::thread_pool& http() {
    static HttpThreads threads;
    return threads.pool;
  }
};
PluginThreads& plugin_threads() {
  static PluginThreads threads;
  return threads;
}

template <class T>
JsonResult to_json_result(util::Result<T> r) {
  if (!r) return json_err(r.error());
  return json_ok(Json(std::move(*r)));
}

Json file_info_json(const plugins::PluginFileInfo& f) {
  return Json{{"path", f.path}, {"size", f.size}, {"mtimeMs", f.mtime_ms}, {"isDir", f.is_dir}};
}

Json plugin_info_json(const plugins::PluginInfo& p) {
  return Json{{"id", p.id},
              {"manifest", to_owned_json(p.manifest.root())},
              {"entry_path", p.entry_path},
              {"entry_mtime_ms", p.entry_mtime_ms},
              {"builtin", p.builtin},
              {"folder", p.folder},
              {"digest", p.digest}};
}

asio::awaitable<JsonResult> list_plugins(EnvPtr env) {
  auto work = [env] {
    auto r = plugins::list_plugins(*env);
    if (!r) return json_err(r.error());
    Json out = Json::array();
    for (const auto& p : *r) out.push_back(plugin_info_json(p));
    return json_ok(std::move(out));
  };
  auto op = util::spawn_blocking(plugin_threads().listing, std::move(work));
  co_return co_await std::move(op);
}

// The folders the listing left out, for the plug-in list's failed cards.
asio::awaitable<JsonResult> list_refused_plugins(EnvPtr env) {
  auto work = [env] {
    auto r = plugins::scan_plugins(*env);
    if (!r) return json_err(r.error());
    Json out = Json::array();
    for (const auto& p : r->refused) out.push_back(Json{{"id", p.id}, {"folder", p.folder}, {"reason", p.reason}});
    return json_ok(std::move(out));
  };
  auto op = util::spawn_blocking(plugin_threads().listing, std::move(work));
  co_return co_await std::move(op);
}

// Stat and glob wait on the disk as reads do, so they run where reads run, never on the thread
// that reads the window's commands.
asio::awaitable<JsonResult> stat_path(EnvPtr env, std::string path) {
  auto work = [env, path = std::move(path)] {
    auto r = plugins::stat_path(*env, path);
    if (!r) return json_err(r.error());
    return json_ok(*r ? file_info_json(**r) : Json(nullptr));
  };
  auto op = util::spawn_blocking(plugin_threads().files, std::move(work));
  co_return co_await std::move(op);
}

// The list as it always was; with `withNote`, {"entries": the list, "cut": why the walk stopped
// short, or null}, so that a caller can tell the matches so far from all of them. Written as text:
// a tree of 100,000 entries would cost the back end several times the answer.
asio::awaitable<TextResult> glob(EnvPtr env, std::string pattern, std::optional<bool> with_note) {
  auto work = [env, pattern = std::move(pattern), with_note]() -> TextResult {
    auto r = plugins::glob_files(*env, pattern);
    if (!r) return text_err(r.error());
    if (r->cut)
      vlog::warn(vlog::kRoot, "plug-in glob cut short",
                 {vlog::field("pattern", vlog::debug(pattern)), vlog::field("note", *r->cut)});
    std::string out = with_note.value_or(false) ? R"({"entries":[)" : "[";
    for (std::size_t i = 0; i < r->entries.size(); ++i) {
      const auto& f = r->entries[i];
      if (i) out += ',';
      out += R"({"path":)" + json::quote(f.path) + R"(,"size":)" + std::to_string(f.size) + R"(,"mtimeMs":)" +
             std::to_string(f.mtime_ms) + R"(,"isDir":)" + (f.is_dir ? "true" : "false") + "}";
    }
    out += ']';
    if (with_note.value_or(false)) out += R"(,"cut":)" + (r->cut ? json::quote(*r->cut) : std::string("null")) + "}";
    return text_ok(JsonText{std::move(out)});
  };
  auto op = util::spawn_blocking(plugin_threads().files, std::move(work));
  co_return co_await std::move(op);
}

asio::awaitable<JsonResult> read_text(EnvPtr env, std::string path, std::optional<std::uint64_t> max_bytes) {
  auto work = [env, path = std::move(path), max_bytes] {
    return to_json_result(plugins::read_text(*env, path, max_bytes));
  };
  auto op = util::spawn_blocking(plugin_threads().files, std::move(work));
  co_return co_await std::move(op);
}

// The array of numbers is written straight from the bytes: a tree of one JSON value per byte
// would cost seconds for a few MiB.
asio::awaitable<util::Result<JsonText>> read_bytes(EnvPtr env, std::string path,
                                                   std::optional<std::uint64_t> max_bytes) {
  auto work = [env, path = std::move(path), max_bytes]() -> util::Result<JsonText> {
    auto r = plugins::read_bytes(*env, path, max_bytes);
    if (!r) return util::err<JsonText>(r.error());
    return JsonText{json::byte_array(*r)};
  };
  auto op = util::spawn_blocking(plugin_threads().files, std::move(work));
  co_return co_await std::move(op);
}

// The same bytes as bytes: the plug-in host asks for this form, so that megabytes cross the window
// host and the page without being written as text and parsed again.
asio::awaitable<util::Result<RawBytes>> read_bytes_binary(EnvPtr env, std::string path,
                                                          std::optional<std::uint64_t> max_bytes) {
  auto work = [env, path = std::move(path), max_bytes]() -> util::Result<RawBytes> {
    auto r = plugins::read_bytes(*env, path, max_bytes);
    if (!r) return util::err<RawBytes>(r.error());
    return RawBytes{std::move(*r)};
  };
  auto op = util::spawn_blocking(plugin_threads().files, std::move(work));
  co_return co_await std::move(op);
}

asio::awaitable<JsonResult> sqlite_get_text(EnvPtr env, std::string path, std::string table, std::string key_col,
                                            std::string value_col, std::string key) {
  plugins::SqliteLookup q{std::move(path), std::move(table), std::move(key_col), std::move(value_col), std::move(key)};
  std::string file = std::filesystem::path(q.path).lexically_normal().string();
  auto work = [env, q = std::move(q)] { return to_json_result(plugins::sqlite_get_text(*env, q)); };
  auto op = util::spawn_blocking(plugin_threads().lookups, std::move(file), std::move(work));
  co_return co_await std::move(op);
}

// The answer is written as text around the body: a body that is one JSON value (within its bound)
// goes in as it came, so no tree of it is ever built here; anything else goes in as a string.
asio::awaitable<TextResult> http_request(PluginHttpRequestArg req) {
  auto work = [req = std::move(req)]() -> TextResult {
    auto r = plugins::http_request(req.request);
    if (!r) return text_err(r.error());
    Json headers = Json::object();
    for (auto& [name, value] : r->headers) headers[name] = value;
    std::string out = R"({"status":)" + std::to_string(r->status) + R"(,"headers":)" + headers.dump() + R"(,"body":)";
    if (plugins::is_bounded_json(r->body))
      out += r->body;
    else
      out += Json(r->body).dump();
    out += '}';
    return text_ok(JsonText{std::move(out)});
  };
  auto op = util::spawn_blocking(plugin_threads().http(), std::move(work));
  co_return co_await std::move(op);
}

// The secret store may wait on D-Bus: off the runtime's workers, like the file reads.
std::shared_ptr<platform::SecretStore> secret_store_of(const PoolPtr& pool) { return pool->secrets(); }

asio::awaitable<JsonResult> secret_get(PoolPtr pool, std::string plugin_id, std::string name) {
  auto work = [store = secret_store_of(pool), plugin_id = std::move(plugin_id), name = std::move(name)] {
    if (!store) return json_err("no secret store is available");
    auto r = plugins::secret_get(*store, plugin_id, name);
    if (!r) return json_err(r.error());
    return json_ok(*r ? Json(**r) : Json(nullptr));
  };
  auto op = util::spawn_blocking(plugin_threads().files, std::move(work));
  co_return co_await std::move(op);
}

asio::awaitable<JsonResult> secret_set(PoolPtr pool, std::string plugin_id, std::string name, std::string value) {
  auto work = [store = secret_store_of(pool), plugin_id = std::move(plugin_id), name = std::move(name),
               value = std::move(value)] {
    if (!store) return json_err("no secret store is available");
    auto r = plugins::secret_set(*store, plugin_id, name, value);
    if (!r) return json_err(r.error());
    return json_ok(Json(nullptr));
  };
  auto op = util::spawn_blocking(plugin_threads().files, std::move(work));
  co_return co_await std::move(op);
}

asio::awaitable<JsonResult> secret_delete(PoolPtr pool, std::string plugin_id, std::string name) {
  auto work = [store = secret_store_of(pool), plugin_id = std::move(plugin_id), name = std::move(name)] {
    if (!store) return json_err("no secret store is available");
    auto r = plugins::secret_delete(*store, plugin_id, name);
    if (!r) return json_err(r.error());
    return json_ok(Json(nullptr));
  };
  auto op = util::spawn_blocking(plugin_threads().files, std::move(work));
  co_return co_await std::move(op);
}

asio::awaitable<UnitResult> type_text(StatePtr state, std::string text) {
  if (text.empty()) co_return UnitResult{};
  auto op = actions::type_text(state->executor(), std::move(text));
  auto r = co_await std::move(op);
  // The simulator's or the dispatch's own text, without the `text` action's prefix.
  if (!r) co_return unit_err(r.error().detail);
  co_return UnitResult{};
}

}  // namespace

void register_plugin_commands(Catalogue& cat) {
  using phone_link::WsServerState;
  auto env = [] { return arg::state<PluginEnvironment>("app"); };

  cat.add_sync(
      "plugins_dir", [](EnvPtr e) { return plugins::plugins_dir(*e); }, env());
  cat.add_sync(
      "install_bundled_plugins", [](EnvPtr e) { return plugins::install_bundled_plugins(*e); }, env());
  cat.add_async("list_plugins", list_plugins, env());
  cat.add_async("list_refused_plugins", list_refused_plugins, env());
  cat.add_sync(
      "remove_plugin", [](EnvPtr e, std::string id) { return plugins::remove_plugin(*e, id); }, env(),
      arg::json<std::string>("pluginId"));
  cat.add_sync(
      "reveal_plugin_folder", [](EnvPtr e, std::string id) { return plugins::reveal_plugin_folder(*e, id); }, env(),
      arg::json<std::string>("pluginId"));

  cat.add_sync(
      "plugin_fs_home_dir", [](EnvPtr e) { return plugins::home_dir_text(*e); }, env());
  cat.add_async("plugin_fs_stat", stat_path, env(), arg::json<std::string>("path"));
  cat.add_async("plugin_fs_glob", glob, env(), arg::json<std::string>("pattern"),
                arg::json<std::optional<bool>>("withNote"));
  cat.add_async("plugin_fs_read_text", read_text, env(), arg::json<std::string>("path"),
                arg::json<std::optional<std::uint64_t>>("maxBytes"));
  cat.add_async("plugin_fs_read_bytes", read_bytes, env(), arg::json<std::string>("path"),
                arg::json<std::optional<std::uint64_t>>("maxBytes"));
  cat.add_async("plugin_fs_read_bytes_binary", read_bytes_binary, env(), arg::json<std::string>("path"),
                arg::json<std::optional<std::uint64_t>>("maxBytes"));
  cat.add_async("plugin_sqlite_get_text", sqlite_get_text, env(), arg::json<std::string>("path"),
                arg::json<std::string>("table"), arg::json<std::string>("keyCol"), arg::json<std::string>("valueCol"),
                arg::json<std::string>("key"));
  cat.add_async("plugin_http_request", http_request, arg::json<PluginHttpRequestArg>("req"));

  auto secret_args = [] {
    return std::tuple(pool_arg(), arg::json<std::string>("pluginId"), arg::json<std::string>("name"));
  };
  std::apply([&](auto... a) { cat.add_async("plugin_secret_get", secret_get, a...); }, secret_args());
  std::apply([&](auto... a) { cat.add_async("plugin_secret_delete", secret_delete, a...); }, secret_args());
  std::apply([&](auto... a) { cat.add_async("plugin_secret_set", secret_set, a..., arg::json<std::string>("value")); },
             secret_args());

  cat.add_sync(
      "discord_relay_endpoint",
      [](std::shared_ptr<discord::RelayEndpoint> relay) -> JsonResult {
        if (relay->port == 0) return json_err("the Discord relay is not listening");
        return json_ok(Json{{"port", relay->port}, {"key", relay->key}});
      },
      arg::state<discord::RelayEndpoint>("app"));
  cat.add_async("plugin_type_text", type_text, arg::state<WsServerState>("app"), arg::json<std::string>("text"));
  cat.add_sync(
      "plugin_emit_toast",
      [](StatePtr s, std::string message, std::optional<std::string> tone, std::optional<std::string> plugin_id) {
        // No phone connected: the toast is dropped, which is no error.
        s->toast_tx().send(phone_link::PluginToast{std::move(message), std::move(tone), std::move(plugin_id)});
      },
      state_arg(), arg::json<std::string>("message"), arg::json<std::optional<std::string>>("tone"),
      arg::json<std::optional<std::string>>("pluginId"));
  cat.add_sync(
      "plugin_emit_popover",
      [](StatePtr s, std::string button_id, std::vector<storage::PopoverRow> rows) -> UnitResult {
        // Every phone is sent a popover whole: it is bounded as a button is.
        storage::ButtonDef shown;
        shown.id = button_id;
        shown.popover_rows = std::move(rows);
        if (auto n = storage::button_bytes(shown); n > storage::kMaxButtonBytes)
          return unit_err("the popover holds " + std::to_string(n) + " bytes, more than " +
                          std::to_string(storage::kMaxButtonBytes) + "; nothing was sent");
        s->popover_tx().send(phone_link::PluginPopover{std::move(button_id), std::move(*shown.popover_rows)});
        return {};
      },
      state_arg(), arg::json<std::string>("buttonId"), arg::json<std::vector<storage::PopoverRow>>("rows"));
}

}  // namespace commands
