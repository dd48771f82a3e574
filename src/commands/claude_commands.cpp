/*
 * Adapts the Claude usage functions to the command catalogue. The coroutines take the shared
 * ClaudeUsageState, hand it to a claude_usage function and pass on its result, as JSON where there
 * is a value to show. Only the web sign-in also uses the app handle and an argument from the
 * caller.
 */
#include "commands/claude_commands.hpp"

#include "claude_usage/fetch.hpp"
#include "claude_usage/oauth.hpp"
#include "claude_usage/sign_out.hpp"
#include "claude_usage/state.hpp"
#include "claude_usage/web_login.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;
using claude_usage::ClaudeUsageState;
using ClaudePtr = std::shared_ptr<ClaudeUsageState>;
using AppPtr = std::shared_ptr<platform::AppHandle>;
using JsonResult = util::Result<Json>;

JsonResult json_value(Json v) { return util::ok(std::move(v)); }
JsonResult json_error(std::string e) { return util::err<Json>(std::move(e)); }

// The app handle is unnamed because it is not used, yet the parameter must stay: the registration
// passes arg::app() first.
asio::awaitable<JsonResult> code_usage(AppPtr, ClaudePtr st) {
  auto op = claude_usage::fetch_usage(st);
  auto r = co_await std::move(op);
  if (!r) co_return json_error(r.error());
  co_return json_value(claude_usage::usage_json(*r));
}

asio::awaitable<JsonResult> oauth_login(AppPtr, ClaudePtr st) {
  auto op = claude_usage::claude_oauth_flow(st);
  auto r = co_await std::move(op);
  if (!r) co_return json_error(r.error());
  // The answer is built from {true}, not read back from the state.
  co_return json_value(claude_usage::login_state_json({true}));
}

asio::awaitable<Json> oauth_status(AppPtr, ClaudePtr st) {
  // Nothing is awaited and there is no error path: the status is read straight from the state.
  co_return claude_usage::login_state_json(claude_usage::claude_oauth_status(*st));
}

asio::awaitable<util::Result<void>> oauth_logout(AppPtr, ClaudePtr st) {
  auto op = claude_usage::claude_oauth_logout(st);
  co_return co_await std::move(op);
}

asio::awaitable<util::Result<void>> web_login(AppPtr app, ClaudePtr st, std::string email) {
  auto op = claude_usage::claude_web_login(st, app, std::move(email));
  co_return co_await std::move(op);
}

}  // namespace

void register_claude_commands(Catalogue& cat) {
  // One spec is reused for the five entries below.
  auto claude = arg::state<ClaudeUsageState>("claude");
  cat.add_async("claude_code_usage", code_usage, arg::app(), claude);
  cat.add_async("claude_oauth_login", oauth_login, arg::app(), claude);
  cat.add_async("claude_oauth_status", oauth_status, arg::app(), claude);
  cat.add_async("claude_oauth_logout", oauth_logout, arg::app(), claude);
  cat.add_async("claude_web_login", web_login, arg::app(), claude, arg::json<std::string>("email"));
}

}  // namespace commands
