/*
 * Answers a usage request from the cache, the hidden web view or the OAuth endpoint, in that order
 * of preference. fetch_usage decides: cached figures that are still fresh, or a rate-limit
 * deadline that still lies ahead, end the call before the service is asked. Otherwise web_read
 * runs when an organisation id is cached, and its failure is only logged before oauth_read takes
 * over. Both readers store their figures in the usage cache, where the next call starts. A 429 in
 * oauth_read sets a deadline that fetch_usage reads back after the failure and saves.
 */
#include "claude_usage/fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "claude_usage/common.hpp"
#include "claude_usage/credentials.hpp"
#include "claude_usage/sleep.hpp"
#include "claude_usage/web_report.hpp"
#include "claude_usage/web_rules.hpp"
#include "claude_usage/web_views.hpp"
#include "json/decode.hpp"

namespace claude_usage {

namespace {

namespace asio = boost::asio;
using UsageResult = util::Result<ClaudeUsage>;
using TextResult = util::Result<std::string>;

// Five minutes. The comparison is strict, so figures aged 299,999 ms are served from the cache and
// figures aged 300,000 ms are read again.
constexpr std::int64_t kFreshMs = 300000;
// Two hours. Caps a Retry-After wait and also a stored deadline, so neither can silence the calls
// for longer.
constexpr std::int64_t kLongestWaitMs = 7200000;
constexpr std::int64_t kDefaultWaitMs = 300000;

UsageResult usage_ok(ClaudeUsage u) { return util::ok(std::move(u)); }
UsageResult usage_err(std::string e) { return util::err<ClaudeUsage>(std::move(e)); }
TextResult text_ok(std::string s) { return util::ok(std::move(s)); }
TextResult text_err(std::string e) { return util::err<std::string>(std::move(e)); }

bool success(long status) { return status >= 200 && status <= 299; }

// Reuses the view when one with the label exists, so only the first read pays for creating it. A
// report that starts with neither marker counts as a time-out.
asio::awaitable<UsageResult> web_read(const ClaudeUsageState& st, const std::string& org) {
  if (!st.web_views) co_return usage_err("숨겨진 웹뷰 실패: no web view host");
  WebViews& views = *st.web_views;
  if (!views.exists(kHiddenLabel)) {
    WebViewOptions o;
    o.label = kHiddenLabel;
    o.url = st.endpoints.web_origin + "/";
    o.title = "Claude";
    o.width = 1;
    o.height = 1;
    o.visible = false;
    if (auto r = views.create(o); !r) co_return usage_err("숨겨진 웹뷰 실패: " + r.error());
    // The script fetches a path relative to the page, so a new view gets time to load the site
    // first; an existing one skips the wait.
    auto op = sleep_for(st.timings.hidden_view_settle);
    co_await std::move(op);
  }
  (void)views.evaluate(kHiddenLabel, usage_script(org));
  auto op =
      poll_report(views, kHiddenLabel, web_host(st.endpoints), st.timings.hidden_polls, st.timings.hidden_poll, true);
  std::string report = co_await std::move(op);
  if (report.rfind(kDataMarker, 0) == 0) {
    auto doc = json::parse(std::string_view(report).substr(kDataMarker.size()));
    if (!doc) co_return usage_err("파싱 실패: " + doc.error().text());
    ClaudeUsage figures = parse_web_usage(doc->root());
    // Copies the figures, because they are moved into the result afterwards. A stored rate-limit
    // deadline stays as it is here, while oauth_read resets it.
    update_usage_cache(st, [&](PersistState& s) {
      s.usage = figures;
      s.at_ms = now_ms();
    });
    co_return usage_ok(std::move(figures));
  }
  if (report.rfind(kErrMarker, 0) == 0) co_return usage_err(report.substr(kErrMarker.size()));
  co_return usage_err("웹뷰 응답 시간 초과");
}

// The error member of a JSON body: the text itself, or none.
std::optional<std::string> error_text_member(std::string_view body) {
  // An error member that is an object gives none as well, and refresh then shows the start of the
  // body instead.
  auto doc = json::parse(body);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  auto e = doc->root().find("error");
  if (!e || !e->is_string()) return std::nullopt;
  return std::string(e->as_string());
}

// The message of a failing usage answer: error.message, else error.type, when a text.
std::string failure_message(std::string_view body) {
  if (auto doc = json::parse(body); doc && doc->root().is_object()) {
    if (auto e = doc->root().find("error"); e && e->is_object()) {
      // The type is tried only when there is no message at all. A message that is present but not
      // a text leads to the shortened body.
      auto chosen = e->find("message");
      if (!chosen) chosen = e->find("type");
      if (chosen && chosen->is_string()) return std::string(chosen->as_string());
    }
  }
  return truncate_chars(body, 120);
}

// Bytes above 127 fail on either kind of char: they are negative where it is signed and greater
// than 126 where it is unsigned.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Trades the stored refresh token for a new access token and returns it. Needs st.blocking to be
// set, which oauth_read checks first. Changes found.file in place, while found.creds keeps the old
// values.
asio::awaitable<TextResult> refresh(const ClaudeUsageState& st, CredentialsLookup& found) {
  nlohmann::ordered_json body;
  body["client_id"] = kClientId;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = found.creds.refresh_token;
  body["scope"] = kScope;
  HttpRequest req;
  req.method = "POST";
  req.url = st.endpoints.oauth_origin + std::string(kTokenPath);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  req.body = body.dump();
  req.timeout = st.timings.http_timeout;
  auto op = http_send(*st.blocking, std::move(req));
  auto resp = co_await std::move(op);
  if (!resp) co_return text_err("refresh 요청 실패: " + resp.error());
  if (!success(resp->status)) {
    if (auto code = error_text_member(resp->body)) {
      if (*code == "invalid_grant") co_return text_err("세션 만료 — 터미널에서 `claude` 재로그인 필요");
      co_return text_err(fmt::format("refresh {}: {}", resp->status, *code));
    }
    co_return text_err(fmt::format("refresh {}: {}", resp->status, truncate_chars(resp->body, 120)));
  }
  auto answer = parse_token_answer(resp->body);
  if (!answer) co_return text_err("refresh 응답 파싱 실패: " + answer.error());
  const std::int64_t expiry = token_expiry(now_ms(), answer->expires_in);
  // Cached before the file is written, so this process has the new token even when the write
  // fails, which write_json_file doesn't report.
  store_access_token(answer->access_token, expiry);
  // Edits only the token members inside claudeAiOauth, so the rest of the file survives. Without
  // that object nothing is written.
  if (found.file.is_object()) {
    auto it = found.file.find("claudeAiOauth");
    if (it != found.file.end() && it->is_object()) {
      (*it)["accessToken"] = answer->access_token;
      // The server may leave out a new refresh token; the old one then stays in the file.
      if (answer->refresh_token) (*it)["refreshToken"] = *answer->refresh_token;
      (*it)["expiresAt"] = expiry;
      write_json_file(st, found.path, found.file);
    }
  }
  co_return text_ok(answer->access_token);
}

UsageResult failing_status(const HttpResponse& resp) {
  auto retry = resp.header("Retry-After");
  // "Retry-After: 120" puts the deadline 120,000 ms from now; without the header it is 300,000 ms.
  if (resp.status == 429) set_rate_limited_until(now_ms() + retry_after_wait_ms(retry));
  std::string shown = (retry && visible_ascii(*retry)) ? "Some(\"" + *retry + "\")" : "None";
  diag_line(fmt::format("[claude_usage] usage {} retry-after={} body={}", status_text(resp.status), shown, resp.body));
  return usage_err(fmt::format("usage {}: {}", resp.status, failure_message(resp.body)));
}

// `started` is the time fetch_usage began, and it becomes the age stamp of the figures, so time
// spent on the network counts towards their age.
asio::awaitable<UsageResult> oauth_read(const ClaudeUsageState& st, std::int64_t started) {
  // Cleared first, so that a deadline fetch_usage finds after a failure was set since this read
  // began and isn't left from an earlier one.
  set_rate_limited_until(0);
  if (!st.blocking) co_return usage_err("client build: no blocking pool");
  auto found = read_credentials(st);
  if (!found) co_return usage_err(found.error());
  // The credentials are read even when a cached token wins, because refresh needs their refresh
  // token and path.
  std::string token = cached_access_token().value_or(found->creds.access_token);
  auto op = request_usage(st, token);
  auto resp = co_await std::move(op);
  if (!resp) co_return usage_err(resp.error());
  // One refresh and one repeat only: a second 401 or 403 falls through to failing_status, so there
  // is no loop.
  if (resp->status == 401 || resp->status == 403) {
    auto rop = refresh(st, *found);
    auto fresh = co_await std::move(rop);
    if (!fresh) co_return usage_err(fresh.error());
    auto again = request_usage(st, *fresh);
    resp = co_await std::move(again);
    if (!resp) co_return usage_err(resp.error());
  }
  if (!success(resp->status)) co_return failing_status(*resp);
  auto figures = parse_raw_usage(resp->body);
  if (!figures) co_return usage_err("usage 응답 파싱 실패: " + figures.error());
  update_usage_cache(st, [&](PersistState& s) {
    s.usage = *figures;
    s.at_ms = started;
    s.rate_limited_until_ms = 0;
  });
  co_return usage_ok(std::move(*figures));
}

}  // namespace

// The fragment carries the outcome out of the page. Its two prefixes have to agree with
// kDataMarker and kErrMarker, which web_read tests for.
std::string usage_script(std::string_view org) {
  return "(async()=>{try{\n"
         "const u=await fetch('/api/organizations/" +
         percent_encode(org) +
         "/usage');\n"
         "const ud=await u.json();\n"
         "location.hash='VORPANE_DATA:'+encodeURIComponent(JSON.stringify(ud));\n"
         "}catch(e){location.hash='VORPANE_ERR:'+encodeURIComponent(e.message)}})()";
}

// "120" gives 120,000, "-5" gives 0 and "9000" gives 7,200,000. A date, an empty value or a number
// too big for 64 bits gives 300,000.
std::int64_t retry_after_wait_ms(const std::optional<std::string>& header) {
  if (!header || !visible_ascii(*header)) return kDefaultWaitMs;
  std::string_view v(*header);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // from_chars takes a minus but no plus, so the plus is removed by hand. "+-5" is turned away
  // here, since the rest would otherwise parse as -5.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (v.empty() || v.front() == '-') return kDefaultWaitMs;
  }
  std::int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultWaitMs;
  if (secs <= 0) return 0;
  // Compared in seconds before multiplying, so the product can't overflow.
  if (secs > kLongestWaitMs / 1000) return kLongestWaitMs;
  return secs * 1000;
}

// Takes the token by value, because the coroutine runs only once awaited and must own it by then.
// An answer with any status is a result; only a failed transfer is an error.
asio::awaitable<util::Result<HttpResponse>> request_usage(const ClaudeUsageState& st, std::string access_token) {
  HttpRequest req;
  req.url = st.endpoints.api_origin + "/api/oauth/usage";
  req.headers = {{"Authorization", "Bearer " + access_token},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"anthropic-beta", "oauth-2025-04-20"},
                 {"User-Agent", std::string(kUserAgent)}};
  req.timeout = st.timings.http_timeout;
  auto op = http_send(*st.blocking, std::move(req));
  auto r = co_await std::move(op);
  if (!r) co_return util::err<HttpResponse>("usage 요청 실패: " + r.error());
  co_return r;
}

// The shared pointer stays in the coroutine's frame and keeps the state alive for the helpers,
// which hold plain references across their waits.
asio::awaitable<util::Result<ClaudeUsage>> fetch_usage(std::shared_ptr<const ClaudeUsageState> stp) {
  const ClaudeUsageState& st = *stp;
  PersistState cache = load_usage_cache(st);
  const std::int64_t now = now_ms();
  const std::int64_t longest = now + kLongestWaitMs;
  // The shortened deadline is saved too. Otherwise every call would again cut the far one to two
  // hours from its own now, and it would not run out.
  if (cache.rate_limited_until_ms > longest) {
    cache.rate_limited_until_ms = longest;
    update_usage_cache(st, [&](PersistState& s) { s.rate_limited_until_ms = longest; });
  }
  if (!cache.usage) {
    if (now < cache.rate_limited_until_ms) {
      // Whole minutes rounded down, but at least 1: 150,000 ms left shows 2, and 30,000 ms shows 1
      // instead of 0.
      std::int64_t minutes = std::max<std::int64_t>(1, (cache.rate_limited_until_ms - now) / 60000);
      co_return usage_err(fmt::format("요청 한도 초과 — 약 {}분 후 풀림 (그동안 호출 안 함)", minutes));
    }
  } else if (saturating_sub(now, cache.at_ms) < kFreshMs || now < cache.rate_limited_until_ms) {
    co_return usage_ok(*cache.usage);
  }
  if (cache.web_org_id) {
    auto op = web_read(st, *cache.web_org_id);
    auto web = co_await std::move(op);
    if (web) co_return web;
    diag_line(fmt::format("[claude_usage] 웹뷰 갱신 실패: {}, OAuth fallback", web.error()));
  }
  auto op = oauth_read(st, now);
  auto read = co_await std::move(op);
  if (read) co_return read;
  // Failure end: keep a deadline the service set, and prefer older figures to the error.
  const std::int64_t deadline = rate_limited_until();
  if (deadline > now) update_usage_cache(st, [&](PersistState& s) { s.rate_limited_until_ms = deadline; });
  if (cache.usage) co_return usage_ok(*cache.usage);
  co_return read;
}

}  // namespace claude_usage
