/*
 * Adapts the settings protector to the two sealing callbacks and assembles the state object that
 * the usage meters share, looking up the desktop's folders once as it is built.
 */
#include "claude_usage/state.hpp"

#include "platform/paths.hpp"
#include "storage/protect.hpp"

namespace claude_usage {

Sealer protector_sealer(storage::Protector& protector) {
  Sealer s;
  s.seal = [&protector](std::string_view plain) -> util::Result<std::string> {
    auto r = protector.seal(plain);
    if (!r) return util::err<std::string>(r.error().text());
    return util::ok(std::move(*r));
  };
  // The inner optional is passed on as it is, so bytes that were not sealed by this key stay
  // distinct from a failure to open them.
  s.open = [&protector](std::string_view sealed) -> util::Result<std::optional<std::string>> {
    auto r = protector.open(sealed);
    if (!r) return util::err<std::optional<std::string>>(r.error().text());
    return std::move(*r);
  };
  return s;
}

// The opener and the pool are kept as plain pointers, so the caller must keep both alive as long
// as the state. A folder that cannot be found stays empty, and usage_cache_path then returns an
// error.
std::shared_ptr<ClaudeUsageState> make_state(Sealer sealer, platform::Opener* opener,
                                             std::shared_ptr<WebViews> web_views, boost::asio::thread_pool& blocking) {
  auto st = std::make_shared<ClaudeUsageState>();
  if (auto dir = platform::paths::app_data_dir()) st->app_data_dir = *dir;
  if (auto home = platform::paths::home_dir(); !home.empty()) st->home_dir = home;
  st->sealer = std::move(sealer);
  st->opener = opener;
  st->web_views = std::move(web_views);
  st->blocking = &blocking;
  return st;
}

}  // namespace claude_usage
