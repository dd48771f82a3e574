#include "claude_usage/sign_out.hpp"

#include <filesystem>

#include "claude_usage/credentials.hpp"
#include "claude_usage/fetch.hpp"
#include "claude_usage/sleep.hpp"
#include "claude_usage/usage.hpp"
#include "claude_usage/web_login.hpp"
#include "claude_usage/web_rules.hpp"
#include "claude_usage/web_views.hpp"

namespace claude_usage {

nlohmann::ordered_json login_state_json(const ClaudeLoginState& s) {
  nlohmann::ordered_json j;
  j["loggedIn"] = s.logged_in;
  return j;
}

ClaudeLoginState claude_oauth_status(const ClaudeUsageState& st) {
  bool own = read_app_credentials(st).has_value();
  bool web = load_usage_cache(st).web_org_id.has_value();
  return {own || web};
}

std::string sign_out_script(std::string_view host) {
  return "document.cookie.split(';').forEach(c=>{const k=c.split('=')[0].trim();document.cookie=k+'=;expires=Thu,01 "
         "Jan 1970 00:00:00 GMT;path=/;domain=." +
         escape_script_text(host) + "'});fetch('/api/auth/logout',{method:'POST'}).catch(()=>{})";
}

boost::asio::awaitable<void> claude_oauth_logout(std::shared_ptr<const ClaudeUsageState> stp) {
  const ClaudeUsageState& st = *stp;
  if (auto path = oauth_creds_path(st)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  clear_access_token();
  update_usage_cache(st, [](PersistState& s) {
    s.web_org_id.reset();
    s.usage.reset();
    s.at_ms = 0;
  });
  if (!st.web_views) co_return;
  WebViews& views = *st.web_views;
  if (views.exists(kHiddenLabel)) (void)views.close(kHiddenLabel);
  WebViewOptions o;
  o.label = kLogoutLabel;
  o.url = st.endpoints.web_origin + "/";
  o.visible = false;
  if (!views.create(o)) co_return;
  auto first = sleep_for(st.timings.logout_pause);
  co_await std::move(first);
  (void)views.evaluate(kLogoutLabel, sign_out_script(web_host(st.endpoints)));
  auto second = sleep_for(st.timings.logout_pause);
  co_await std::move(second);
  (void)views.close(kLogoutLabel);
}

}  // namespace claude_usage
