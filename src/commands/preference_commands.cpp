/*
 * Reads the tray preference from the settings store, and checks, stores and applies the interface
 * language.
 */
#include "commands/preference_commands.hpp"

#include "base/i18n.hpp"
#include "commands/command_support.hpp"
#include "storage/settings.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<util::Result<bool>> get_tray_visible(PoolPtr pool) {
  auto op = storage::get_tray_visible(*pool);
  auto r = co_await std::move(op);
  if (!r) co_return util::err<bool>(r.error().text());
  co_return *r;
}

asio::awaitable<UnitResult> set_language(PoolPtr pool, std::string language) {
  // The normalized code, not the caller's text, is what gets stored and applied; text that has
  // none is refused before anything is written.
  auto code = i18n::normalize_language(language);
  if (!code) co_return unit_err("unsupported language");
  auto op = storage::set_setting(*pool, std::string(storage::keys::kLanguage), *code);
  if (auto r = co_await std::move(op); !r) co_return unit_err(r.error().text());
  // Comes after the write, so a failed write leaves the running locale as it was.
  i18n::set_locale(*code);
  co_return UnitResult{};
}

}  // namespace

void register_preference_commands(Catalogue& cat) {
  cat.add_async("get_tray_visible", get_tray_visible, pool_arg());
  cat.add_async("set_language", set_language, pool_arg(), arg::json<std::string>("language"));
}

}  // namespace commands
