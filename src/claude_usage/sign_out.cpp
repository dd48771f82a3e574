/*
 * Answers whether the program holds a sign-in of its own, and takes that sign-in apart. The status
 * is read from the credentials and the usage cache. The sign-out clears the local traces first and
 * then ends the web session by running a script in a hidden window, so a failure on the web side
 * comes after the local steps. Opening the window, waiting for its page, running the script and
 * reading its report follow one another in a single coroutine.
 */
#include "claude_usage/sign_out.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "claude_usage/credentials.hpp"
#include "claude_usage/fetch.hpp"
#include "claude_usage/sleep.hpp"
#include "claude_usage/usage.hpp"
#include "claude_usage/web_login.hpp"
#include "claude_usage/web_report.hpp"
#include "claude_usage/web_rules.hpp"
#include "claude_usage/web_views.hpp"

namespace claude_usage {

nlohmann::ordered_json login_state_json(const ClaudeLoginState& s) {
  nlohmann::ordered_json j;
  j["loggedIn"] = s.logged_in;
  return j;
}

ClaudeLoginState claude_oauth_status(const ClaudeUsageState& st) {
  // Either trace is enough. A web sign-in whose report carried no text organisation id leaves
  // web_org_id empty and does not count here.
  bool own = read_app_credentials(st).has_value();
  bool web = load_usage_cache(st).web_org_id.has_value();
  return {own || web};
}

// fetch rejects only when no response arrives, so a status such as 403 is still reported under the
// data marker. The host lands inside a single-quoted literal and is escaped for that.
std::string sign_out_script(std::string_view host) {
  return "document.cookie.split(';').forEach(c=>{const k=c.split('=')[0].trim();document.cookie=k+'=;expires=Thu,01 "
         "Jan 1970 00:00:00 GMT;path=/;domain=." +
         escape_script_text(host) +
         "'});fetch('/api/auth/logout',{method:'POST'}).then(r=>{location.hash='VORPANE_DATA:'+r.status},"
         "e=>{location.hash='VORPANE_ERR:'+encodeURIComponent(String(e&&e.message||e))})";
}

namespace {

using VoidResult = util::Result<void>;

// The web session's end in the hidden sign-out window: the script runs once the site's page has
// loaded (never before the pause, never later than the deadline) and reports whether its logout
// request was answered.
boost::asio::awaitable<VoidResult> web_sign_out(const ClaudeUsageState& st, WebViews& views) {
  const std::string host = web_host(st.endpoints);
  // The page handler shares ownership of the flag, so an event arriving after this coroutine has
  // ended still writes to live memory.
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  WebViewOptions o;
  o.label = kLogoutLabel;
  o.url = st.endpoints.web_origin + "/";
  o.visible = false;
  o.on_page_finished = [loaded, host](const std::string& url) {
    if (is_service_url(url, host)) loaded->store(true);
  };
  // Without a window there is no web session in this profile to end.
  if (!views.create(o)) co_return VoidResult();
  const auto t = st.timings;
  std::chrono::milliseconds waited{0};
  // With the default timings, a page loaded after 500 ms is left at 2000 ms, after ten polls of
  // 200 ms; one that never loads fails at 30000 ms. The sum counts the pauses asked for, not the
  // clock.
  while (waited < t.logout_pause || !loaded->load()) {
    // The larger of the two matters when the deadline is set below the pause: with 1000 and 2000
    // ms, a loaded page would otherwise be given up before its pause was over.
    if (waited >= std::max(t.logout_pause, t.logout_load_deadline)) {
      (void)views.close(kLogoutLabel);
      co_return VoidResult(std::string("로그아웃 페이지 로드 시간 초과"));
    }
    auto op = sleep_for(t.logout_load_poll);
    co_await std::move(op);
    waited += t.logout_load_poll;
  }
  if (auto r = views.evaluate(kLogoutLabel, sign_out_script(host)); !r) {
    (void)views.close(kLogoutLabel);
    co_return VoidResult("로그아웃 스크립트 실행 실패: " + r.error());
  }
  auto polled = poll_report(views, kLogoutLabel, host, t.report_polls, t.report_poll, false);
  std::string report = co_await std::move(polled);
  (void)views.close(kLogoutLabel);
  if (report.rfind(kDataMarker, 0) == 0) co_return VoidResult();
  if (report.rfind(kErrMarker, 0) == 0) co_return VoidResult("로그아웃 요청 실패: " + report.substr(kErrMarker.size()));
  co_return VoidResult(std::string("로그아웃 요청 응답 시간 초과"));
}

}  // namespace

// The coroutine holds its own shared pointer, which keeps the state behind `st` alive across the
// suspensions.
boost::asio::awaitable<util::Result<void>> claude_oauth_logout(std::shared_ptr<const ClaudeUsageState> stp) {
  const ClaudeUsageState& st = *stp;
  if (auto path = oauth_creds_path(st)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  clear_access_token();
  // The stored rate-limit deadline is not touched, so signing out does not clear it.
  update_usage_cache(st, [](PersistState& s) {
    s.web_org_id.reset();
    s.usage.reset();
    s.at_ms = 0;
  });
  if (!st.web_views) co_return VoidResult();
  WebViews& views = *st.web_views;
  if (views.exists(kHiddenLabel)) (void)views.close(kHiddenLabel);
  auto op = web_sign_out(st, views);
  co_return co_await std::move(op);
}

}  // namespace claude_usage
