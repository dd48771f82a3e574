/*
 * Puts the desktop lookups and the shortcut recorder into the command catalogue. Each entry pairs
 * a name with a lambda and a list of argument specs; the lambda calls into lookups or actions and
 * hands back the outcome. Shared objects come in through the specs, apart from the icon lookup,
 * which lives in a function-local static used by the three icon commands.
 */
#include "commands/action_commands.hpp"

#include <mutex>

#include "actions/hotkey_capture.hpp"
#include "actions/state.hpp"
#include "lookups/lookups.hpp"

namespace commands {

namespace {

using lookups::DesktopLookups;
using lookups::InstalledAppsCache;
using SizeArg = std::optional<std::uint32_t>;

// The icon lookup is built once.
const lookups::IconLookup& icon_lookup(DesktopLookups& d) {
  // The lock covers the first build, so two commands arriving together cannot both make the
  // lookup. The first caller's DesktopLookups is the one used; later ones are ignored. The
  // returned reference stays valid after the lock is released because the optional is never reset.
  static std::mutex m;
  static std::optional<lookups::IconLookup> lookup;
  std::lock_guard l(m);
  if (!lookup) lookup = lookups::default_icon_lookup(d.apps, d.images);
  return *lookup;
}

// Moves a lookup's text into a util::Result; a failure keeps its error as it is.
util::Result<std::string> text(lookups::TextResult r) {
  if (!r) return util::err<std::string>(r.error());
  return util::ok(std::move(*r));
}

}  // namespace

void register_action_commands(Catalogue& cat) {
  // Specs fill the lambda's parameters by position, so both lists must change together.
  cat.add_sync(
      "set_recording_hotkey",
      [](std::shared_ptr<platform::AppHandle> app, std::shared_ptr<actions::HotkeyRecordingState> state,
         std::shared_ptr<actions::HotkeyCapture> c,
         bool active) { return actions::set_recording_hotkey(*state, *app, c->capture, active); },
      arg::app(), arg::state<actions::HotkeyRecordingState>("state"), arg::state<actions::HotkeyCapture>("capture"),
      arg::json<bool>("active"));

  cat.add_sync(
      "list_installed_apps",
      [](std::shared_ptr<InstalledAppsCache> cache, std::shared_ptr<DesktopLookups> d) {
        return lookups::installed_apps_json(lookups::list_installed_apps(*cache, d->apps));
      },
      arg::state<InstalledAppsCache>("cache"), arg::state<DesktopLookups>("lookups"));
  cat.add_sync(
      "refresh_installed_apps",
      [](std::shared_ptr<InstalledAppsCache> cache, std::shared_ptr<DesktopLookups> d) {
        return lookups::installed_apps_json(lookups::refresh_installed_apps(*cache, d->apps));
      },
      arg::state<InstalledAppsCache>("cache"), arg::state<DesktopLookups>("lookups"));

  // The size may be null, which decodes to an empty optional and then means 128.
  cat.add_sync(
      "extract_app_icon",
      [](std::shared_ptr<DesktopLookups> d, std::string path, SizeArg size) {
        return text(lookups::extract_app_icon(icon_lookup(*d), path, size.value_or(128)));
      },
      arg::state<DesktopLookups>("lookups"), arg::json<std::string>("path"), arg::json<SizeArg>("size"));
  cat.add_sync(
      "extract_app_icon_path",
      [](std::shared_ptr<DesktopLookups> d, std::string path, SizeArg size) {
        return text(lookups::extract_app_icon_path(icon_lookup(*d), path, size.value_or(128)));
      },
      arg::state<DesktopLookups>("lookups"), arg::json<std::string>("path"), arg::json<SizeArg>("size"));
  cat.add_async(
      "extract_app_icon_paths",
      [](std::shared_ptr<DesktopLookups> d, std::vector<std::string> paths, SizeArg size) -> asio::awaitable<Json> {
        // Named before awaiting (the g++ 12 note at util::spawn_blocking).
        auto op = lookups::extract_app_icon_paths(icon_lookup(*d), d->blocking, std::move(paths), size.value_or(128));
        auto out = co_await std::move(op);
        co_return lookups::icon_paths_json(out);
      },
      arg::state<DesktopLookups>("lookups"), arg::json<std::vector<std::string>>("paths"), arg::json<SizeArg>("size"));

  cat.add_async(
      "fetch_page_metadata",
      [](std::shared_ptr<DesktopLookups> d, std::string url) -> asio::awaitable<util::Result<Json>> {
        auto op = lookups::fetch_page_metadata(d->blocking, std::move(url));
        auto r = co_await std::move(op);
        // Tested before page_metadata_json reads the value, since a failed result holds none.
        if (!r) co_return util::err<Json>(r.error());
        co_return util::ok<Json>(lookups::page_metadata_json(*r));
      },
      arg::state<DesktopLookups>("lookups"), arg::json<std::string>("url"));

  // The deny list is asked for on each call, not kept by this command.
  cat.add_sync(
      "read_image_as_data_url",
      [](std::string path) { return text(lookups::read_image_as_data_url(path, *lookups::desktop_deny_list())); },
      arg::json<std::string>("path"));
}

}  // namespace commands
