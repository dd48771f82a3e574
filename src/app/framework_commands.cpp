/*
 * Fills a catalogue with the calls a page can make on the framework, each a lambda bound to a
 * "plugin:" name and to descriptions of its arguments. The startup code's dispatcher sends names
 * with that prefix to this catalogue and the rest to another, so a call registered here without
 * the prefix would not be found. The handlers share nothing but a pointer to the Application and
 * fetch its services at call time. Window calls instead act on the window the call came from.
 */
#include "app/framework_commands.hpp"

#include "util/runtime.hpp"

namespace app {

namespace {

namespace arg = commands::arg;
using Json = nlohmann::ordered_json;
using WindowPtr = std::shared_ptr<platform::Window>;

using util::err;
using util::ok;

// The calling window can be null, so handlers that act on it run this first and pass its error
// back to the page.
util::Result<void> need_window(const WindowPtr& w) {
  if (!w) return err<void>("no calling window");
  return {};
}

// Reads a page's dialog options leniently: a missing field or one of the wrong type keeps its
// default, and a value that is no object gives all defaults. The type tests come before the
// conversions because nlohmann's conversions throw on a mismatch.
platform::FileDialogOptions dialog_options(const Json& o) {
  platform::FileDialogOptions d;
  if (!o.is_object()) return d;
  if (o.contains("title") && o["title"].is_string()) d.title = o["title"];
  if (o.contains("defaultPath") && o["defaultPath"].is_string()) d.default_path = o["defaultPath"];
  if (o.contains("directory") && o["directory"].is_boolean()) d.directory = o["directory"];
  if (o.contains("multiple") && o["multiple"].is_boolean()) d.multiple = o["multiple"];
  if (o.contains("filters") && o["filters"].is_array())
    for (const auto& f : o["filters"]) {
      // A filter entry is added even when its name or extensions are unusable; those parts then
      // stay at their defaults, and extensions that are not strings are skipped.
      platform::FileFilter ff;
      if (f.contains("name") && f["name"].is_string()) ff.name = f["name"];
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) ff.extensions.push_back(e);
      d.filters.push_back(std::move(ff));
    }
  return d;
}

// What every page may learn of the application, and the events it passes to the other pages.
void register_app_and_events(commands::Catalogue& cat, Application* a) {
  // events: every page hears what one page emits
  cat.add_sync(
      "plugin:event|emit",
      [a](std::string event, std::optional<Json> payload) {
        // Events carry their payload as JSON text, so a missing payload is sent as the literal
        // null and not as an empty string, which would not parse.
        a->handle().emit(event, payload ? payload->dump() : "null");
      },
      arg::json<std::string>("event"), arg::json<std::optional<Json>>("payload"));

  // application
  cat.add_sync("plugin:app|version", [a] { return a->context().version; });
  cat.add_sync("plugin:app|name", [a] { return a->context().product_name; });
  cat.add_sync("plugin:app|identifier", [a] { return a->context().identifier; });
}

void register_window(commands::Catalogue& cat) {
  // the calling window
  cat.add_sync(
      "plugin:window|set_size",
      [](WindowPtr w, double width, double height) -> util::Result<void> {
        if (auto r = need_window(w); !r) return r;
        // Written as the negation of what is accepted, so that NaN, for which every comparison is
        // false, is refused too. The upper bound keeps the casts below within the range of int.
        if (!(width > 0 && height > 0 && width < 100000 && height < 100000)) return err<void>("invalid window size");
        // Adding 0.5 before the cast rounds a positive size to the nearest whole number: 329.6
        // becomes 330 and 330.4 stays 330, where the cast alone would give 329 for the first.
        w->set_size(static_cast<int>(width + 0.5), static_cast<int>(height + 0.5));
        return {};
      },
      arg::window(), arg::json<double>("width"), arg::json<double>("height"));
  // Pairs a call's name with an action that needs nothing but the window. The lambdas in the table
  // capture nothing, so they convert to plain function pointers; an action with further arguments
  // needs its own registration, as set_size has.
  struct Simple {
    const char* name;
    void (*fn)(platform::Window&);
  };
  static const Simple simple[] = {
      {"plugin:window|close", [](platform::Window& w) { w.request_close(); }},
      {"plugin:window|hide", [](platform::Window& w) { w.hide(); }},
      {"plugin:window|show", [](platform::Window& w) { w.show(); }},
      {"plugin:window|minimize", [](platform::Window& w) { w.minimize(); }},
      {"plugin:window|unminimize", [](platform::Window& w) { w.unminimize(); }},
      {"plugin:window|set_focus", [](platform::Window& w) { w.set_focus(); }},
  };
  for (const auto& s : simple) {
    // The handler runs long after this loop, so it captures a copy of the function pointer.
    auto fn = s.fn;
    cat.add_sync(
        s.name,
        [fn](WindowPtr w) -> util::Result<void> {
          if (auto r = need_window(w); !r) return r;
          // Closing from inside the page's own call: let the call answer first.
          fn(*w);
          return {};
        },
        arg::window());
  }
  cat.add_sync(
      "plugin:window|theme",
      [](WindowPtr w) -> util::Result<std::string> {
        if (!w) return err<std::string>("no calling window");
        return ok<std::string>(w->theme());
      },
      arg::window());
  // Without a calling window this answers false, and label below answers an empty string, where
  // theme above returns an error.
  cat.add_sync(
      "plugin:window|is_visible", [](WindowPtr w) { return w && w->is_visible(); }, arg::window());
  cat.add_sync(
      "plugin:window|label", [](WindowPtr w) { return w ? w->label() : std::string(); }, arg::window());
}

// What the desktop does for the pages: opening, the process, start at login, deep links.
void register_desktop_services(commands::Catalogue& cat, Application* a) {
  // opener
  cat.add_sync(
      "plugin:opener|open_url", [a](std::string url) { return a->services().opener->open_url(url); },
      arg::json<std::string>("url"));
  cat.add_sync(
      "plugin:opener|open_path", [a](std::string path) { return a->services().opener->open_path(path); },
      arg::json<std::string>("path"));
  cat.add_sync(
      "plugin:opener|reveal_item_in_dir", [a](std::string path) { return a->services().opener->reveal_item(path); },
      arg::json<std::string>("path"));

  // process
  cat.add_sync(
      "plugin:process|exit", [a](std::optional<std::int32_t> code) { a->exit(code.value_or(0)); },
      arg::json<std::optional<std::int32_t>>("code"));
  cat.add_sync("plugin:process|restart", [a] { a->services().process->restart(); });

  // start at login
  cat.add_sync("plugin:autostart|enable", [a] { return a->services().autostart->enable(); });
  cat.add_sync("plugin:autostart|disable", [a] { return a->services().autostart->disable(); });
  cat.add_sync("plugin:autostart|is_enabled", [a] { return a->services().autostart->is_enabled(); });

  // deep links
  cat.add_sync("plugin:deep-link|get_current", [a]() -> Json {
    // The page gets null when there are no links, not an empty array, and otherwise an array even
    // for a single link.
    auto links = a->services().deep_links->current();
    if (links.empty()) return nullptr;
    return Json(links);
  });
}

void register_dialogs_and_notifications(commands::Catalogue& cat, Application* a) {
  // dialogs (they run a nested main loop, so they are synchronous)
  cat.add_sync(
      "plugin:dialog|open",
      [a](std::optional<Json> options) -> Json {
        // A call without options is treated as one with an empty object. The parsed options are
        // kept in a variable because `multiple` also decides the shape of the answer.
        auto o = dialog_options(options.value_or(Json::object()));
        auto picked = a->services().dialogs->open(o);
        if (picked.empty()) return nullptr;
        // With `multiple` set, one picked file comes back as ["/a"]; without it, as the plain
        // string "/a". An empty selection was already answered with null.
        if (o.multiple) return Json(picked);
        return Json(picked.front());
      },
      arg::json<std::optional<Json>>("options"));
  cat.add_sync(
      "plugin:dialog|save",
      [a](std::optional<Json> options) -> Json {
        auto p = a->services().dialogs->save(dialog_options(options.value_or(Json::object())));
        if (!p) return nullptr;
        return Json(*p);
      },
      arg::json<std::optional<Json>>("options"));
  cat.add_sync(
      "plugin:dialog|message",
      [a](std::string message, std::optional<std::string> title, std::optional<std::string> kind) {
        // The product name stands in for a missing title, and "info" for a missing kind.
        return a->services().dialogs->message(title.value_or(a->context().product_name), message,
                                              kind.value_or("info"));
      },
      arg::json<std::string>("message"), arg::json<std::optional<std::string>>("title"),
      arg::json<std::optional<std::string>>("kind"));

  // notifications
  cat.add_sync(
      "plugin:notification|notify",
      [a](std::string title, std::optional<std::string> body) {
        return a->services().notifier->notify(title, body.value_or(""));
      },
      arg::json<std::string>("title"), arg::json<std::optional<std::string>>("body"));
  cat.add_sync("plugin:notification|is_permission_granted",
               [a] { return a->services().notifier->permission_granted(); });
  // Nothing is asked of the user here: the notifier's present state is reported as a word, where
  // is_permission_granted reports it as the notifier's own value.
  cat.add_sync("plugin:notification|request_permission",
               [a] { return std::string(a->services().notifier->permission_granted() ? "granted" : "denied"); });
}

void register_updater(commands::Catalogue& cat, Application* a) {
  // updater: the network work runs on the blocking pool
  cat.add_async("plugin:updater|check", [a]() -> boost::asio::awaitable<util::Result<Json>> {
    auto op = util::spawn_blocking(a->runtime().blocking_pool(), [a] { return a->services().updater->check(); });
    auto r = co_await std::move(op);
    if (!r) co_return err<Json>(r.error());
    // The page can tell three outcomes apart: an error when the check failed, null when it found
    // no update, and an object describing the update otherwise.
    Json out = nullptr;
    if (*r) {
      const auto& u = **r;
      out = Json{{"version", u.version}, {"currentVersion", u.current_version}, {"date", u.date}, {"body", u.notes}};
    }
    co_return ok<Json>(std::move(out));
  });
  cat.add_async("plugin:updater|download_and_install", [a]() -> boost::asio::awaitable<util::Result<void>> {
    // Checks again on the pool instead of relying on an earlier check, so the page need not call
    // that first. What gets installed is the update found now, which may be newer than the one the
    // page showed.
    auto op = util::spawn_blocking(a->runtime().blocking_pool(), [a]() -> util::Result<void> {
      auto found = a->services().updater->check();
      if (!found) return err<void>(found.error());
      // Finding nothing is an error here, though the check call answers it with null, because the
      // page asked for an installation that cannot take place.
      if (!*found) return err<void>("no update available");
      return a->services().updater->download_and_install(**found, [a](std::uint64_t got, std::uint64_t total) {
        a->handle().emit("updater://progress", Json{{"chunkLength", got}, {"contentLength", total}}.dump());
      });
    });
    co_return co_await std::move(op);
  });
}

}  // namespace

// The handlers keep the address of `app`, so it must outlive their use. Registering calls nothing
// on it; the services have to be in place only once a call arrives.
void register_framework_commands(commands::Catalogue& cat, Application& app) {
  register_app_and_events(cat, &app);
  register_window(cat);
  register_desktop_services(cat, &app);
  register_dialogs_and_notifications(cat, &app);
  register_updater(cat, &app);
}

}  // namespace app
