#include "commands/preference_commands.hpp"

#include "base/i18n.hpp"
#include "commands/command_support.hpp"
#include "storage/settings.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<util::Result<bool>> get_tray_visible(StatePtr state) {
  storage::Pool pool = state->pool();
  auto job = [pool]() { return storage::sync::get_tray_visible(pool); };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return util::Result<bool>(boost::system::in_place_error, r.error().text());
  co_return *r;
}

asio::awaitable<UnitResult> set_language(StatePtr state, std::string language) {
  auto code = i18n::normalize_language(language);
  if (!code) co_return unit_err("unsupported language");
  storage::Pool pool = state->pool();
  auto job = [pool, c = *code]() { return storage::sync::set_setting(pool, storage::keys::kLanguage, c); };
  auto r = co_await on_pool(pool, std::move(job));
  if (!r) co_return unit_err(r.error().text());
  i18n::set_locale(*code);
  co_return UnitResult{};
}

}  // namespace

void register_preference_commands(Catalogue& cat) {
  using phone_link::WsServerState;
  cat.add_async("get_tray_visible", get_tray_visible, arg::state<WsServerState>("state"));
  cat.add_async("set_language", set_language, arg::state<WsServerState>("state"), arg::json<std::string>("language"));
}

}  // namespace commands
