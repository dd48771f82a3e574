// The usage fetch against the fake Claude service: cache and deadline rules, the OAuth read with its
// refresh, failing statuses, malformed answers, time-outs, and the hidden web view's read.
#include <gtest/gtest.h>

#include "claude_usage/common.hpp"
#include "claude_usage/fetch.hpp"
#include "fixture.hpp"

namespace {

using namespace claude_usage;
using claude_test::FakeClaude;
using claude_test::write_file;
using nlohmann::json;

// The second window has no resets_at, so a field the service leaves out is covered as well.
const char* kUsageBody =
    R"({"five_hour":{"utilization":42,"resets_at":"2030-01-01T00:00:00Z"},"seven_day":{"utilization":7}})";
// The expected text names every field: what the service did not send is null, not absent.
const char* kUsageJson =
    R"({"fiveHour":{"utilization":42,"resetsAt":"2030-01-01T00:00:00Z"},"sevenDay":{"utilization":7,"resetsAt":null},"sevenDayOpus":null,"extraUsage":null})";

// A utilization of 1 occurs in none of the service's good answers here, so the result shows at
// once whether the cache or the service supplied it.
ClaudeUsage older() { return ClaudeUsage{UsageWindow{1, std::nullopt}, {}, {}, {}}; }

// Each test arranges three inputs: the saved cache, the stored credentials and the scripted
// answers of the peer. It then fetches and checks the text, the requests that were sent and the
// cache left behind.
class UsageFetch : public claude_test::ClaudeTest {
 protected:
  UsageFetch() { use_peer(peer_); }
  util::Result<ClaudeUsage> fetch() { return run(fetch_usage(st_)); }
  // Success and failure are folded into one string, so a table row needs a single expected value
  // for either outcome.
  std::string fetch_text() {
    auto r = fetch();
    return r ? usage_json(*r).dump() : "error: " + r.error();
  }
  // This replaces the whole saved state. Leaving out org also clears the organization, which keeps
  // the fetch on the OAuth road, and an until of 0 means no deadline.
  void seed_cache(std::optional<ClaudeUsage> usage, std::int64_t at, std::int64_t until,
                  std::optional<std::string> org = std::nullopt) {
    ASSERT_TRUE(save_usage_cache(*st_, PersistState{std::move(usage), at, until, std::move(org)}));
  }
  FakeClaude peer_;
};

TEST_F(UsageFetch, ReadsTheEndpointWithTheStoredTokenAndCachesTheFigures) {
  write_cli("cli-access", "cli-refresh");
  peer_.script("GET", "/api/oauth/usage", json::array({{{"status", 200}, {"body", kUsageBody}}}));
  // Taken before the fetch, this is a lower bound for the time stamp, which cannot be predicted
  // exactly.
  const auto before = now_ms();
  EXPECT_EQ(fetch_text(), kUsageJson);
  auto sent = peer_.requests_to("/api/oauth/usage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FakeClaude::header(sent[0], "Authorization"), "Bearer cli-access");
  EXPECT_EQ(FakeClaude::header(sent[0], "anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(FakeClaude::header(sent[0], "User-Agent"), "claude-code/2.1.69");
  EXPECT_EQ(FakeClaude::header(sent[0], "Accept"), "application/json");
  auto cache = load_usage_cache(*st_);
  ASSERT_TRUE(cache.usage);
  EXPECT_GE(cache.at_ms, before);
  EXPECT_EQ(cache.rate_limited_until_ms, 0);

  // Fresh figures answer without asking the service again.
  EXPECT_EQ(fetch_text(), kUsageJson);
  // The count is still one, so the second result came from the cache.
  EXPECT_EQ(peer_.requests_to("/api/oauth/usage").size(), 1u);
}

TEST_F(UsageFetch, CacheAndDeadlineRulesAtTheStart) {
  const auto now = now_ms();
  // Minutes are rounded down but never below one: 150000 ms gives 2, 90000 gives 1, and 30000
  // would give 0 but is shown as 1. Three hours are first cut to 7200000 ms, hence 120. The last
  // row is a day old and is still returned, because a running deadline forbids asking for newer
  // figures.
  struct Case {
    std::optional<ClaudeUsage> usage;
    std::int64_t age, ahead;  // age of atMs and how far the deadline lies ahead
    std::string want;         // "cached", or the error text
  } cases[] = {
      {std::nullopt, 0, 3 * 3600000, "error: 요청 한도 초과 — 약 120분 후 풀림 (그동안 호출 안 함)"},
      {std::nullopt, 0, 30000, "error: 요청 한도 초과 — 약 1분 후 풀림 (그동안 호출 안 함)"},
      {std::nullopt, 0, 90000, "error: 요청 한도 초과 — 약 1분 후 풀림 (그동안 호출 안 함)"},
      {std::nullopt, 0, 150000, "error: 요청 한도 초과 — 약 2분 후 풀림 (그동안 호출 안 함)"},
      {older(), 290000, 0, "cached"},
      {older(), 86400000, 60000, "cached"},
  };

  for (const auto& c : cases) {
    // An ahead of 0 is stored as 0, meaning no deadline, and not as one that ends now.
    seed_cache(c.usage, now - c.age, c.ahead ? now + c.ahead : 0);
    std::string got = fetch_text();
    EXPECT_EQ(got, c.want == "cached" ? usage_json(older()).dump() : c.want) << c.ahead;
  }
  // No row may reach the service: either the deadline or the age of 290000 ms, just under the
  // five-minute limit, stops it.
  EXPECT_TRUE(peer_.requests_to("/api/oauth/usage").empty());
  // The three-hour deadline was cut back to two hours and saved.
  seed_cache(std::nullopt, 0, now + 3 * 3600000);
  (void)fetch();
  // The limit is counted from a moment inside the fetch, so the saved value lies between two hours
  // after the first clock reading and two hours after this one.
  EXPECT_LE(load_usage_cache(*st_).rate_limited_until_ms, now_ms() + 7200000);
  EXPECT_GE(load_usage_cache(*st_).rate_limited_until_ms, now + 7200000);

  // An ancient time stamp is old, not fresh.
  write_cli("a", "r");
  peer_.script("GET", "/api/oauth/usage", json::array({{{"status", 200}, {"body", kUsageBody}}}));
  // The present time minus the smallest int64 does not fit into an int64. The age must still come
  // out as very old, so that the service is asked and its figures are returned.
  seed_cache(older(), std::numeric_limits<std::int64_t>::min(), 0);
  EXPECT_EQ(fetch_text(), kUsageJson);
}

TEST_F(UsageFetch, StaleFiguresAreReplacedAndStandInForAFailure) {
  write_cli("a", "r");
  // Exactly 300000 ms is already stale, while the 290000 of the test above is fresh, which places
  // the limit at five minutes.
  seed_cache(older(), now_ms() - 300000, 0);
  // Scripted answers are used up in order, so the first fetch gets the good figures and the second
  // the 500.
  peer_.script("GET", "/api/oauth/usage",
               json::array({{{"status", 200}, {"body", kUsageBody}}, {{"status", 500}, {"body", "down"}}}));
  EXPECT_EQ(fetch_text(), kUsageJson);
  // A time stamp of 1 ms after the epoch is simply very old. It makes the fetch ask the service
  // while leaving figures to fall back on.
  seed_cache(older(), 1, 0);
  EXPECT_EQ(fetch_text(), usage_json(older()).dump());  // the 500 is dropped for the older figures
}

TEST_F(UsageFetch, RefreshOnceOnUnauthorisedAndWriteBack) {
  // "scopes" and "keep" take no part in the refresh. They are there to show that writing the new
  // token changes only its own fields and keeps the rest of the file.
  write_file(
      cli_file(),
      R"({"claudeAiOauth":{"accessToken":"old","refreshToken":"rt-old","expiresAt":1,"scopes":["x"]},"keep":true})");
  // The path is a usage request, a 401, one refresh with "rt-old", and the same request again with
  // "fresh". The stored expiry of 1 is long past, yet the old token is tried first: the 401 starts
  // the refresh.
  peer_.script("GET", "/api/oauth/usage",
               json::array({{{"status", 401}, {"body", R"({"error":{"message":"expired"}})"}},
                            {{"status", 200}, {"body", kUsageBody}}}));
  peer_.script("POST", "/v1/oauth/token", json::array({{{"status", 200}, {"body", R"({"access_token":"fresh"})"}}}));
  const auto before = now_ms();
  EXPECT_EQ(fetch_text(), kUsageJson);
  auto gets = peer_.requests_to("/api/oauth/usage");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(FakeClaude::header(gets[1], "Authorization"), "Bearer fresh");
  auto refresh = peer_.requests_to("/v1/oauth/token");
  ASSERT_EQ(refresh.size(), 1u);
  // The body is compared as text, so the order of its keys and the list of scopes are fixed as
  // well.
  EXPECT_EQ(
      refresh[0]["body"].get<std::string>(),
      R"({"client_id":"5f3e8a21-7c4b-4d90-b1a6-2e7d9c0f4b83","grant_type":"refresh_token","refresh_token":"rt-old","scope":"user:profile user:inference user:sessions:claude_code user:mcp_servers user:file_upload"})");
  // Without refresh_token and expires_in: the refresh token stays, the expiry is an hour away.
  auto file = json::parse(claude_test::read_file(cli_file()));
  EXPECT_EQ(file["claudeAiOauth"]["accessToken"], "fresh");
  EXPECT_EQ(file["claudeAiOauth"]["refreshToken"], "rt-old");
  EXPECT_EQ(file["claudeAiOauth"]["scopes"], json::array({"x"}));
  EXPECT_EQ(file["keep"], true);
  std::int64_t exp = file["claudeAiOauth"]["expiresAt"];
  // The default lifetime is 3600 seconds, stored as milliseconds. The two bounds allow for the
  // time the fetch itself takes.
  EXPECT_GE(exp, before + 3600000);
  EXPECT_LE(exp, now_ms() + 3600000);
  // The new token is kept in memory too, not just in the file.
  EXPECT_EQ(cached_access_token(), std::optional<std::string>("fresh"));
}

// Both 401 and 403 lead to a refresh, while a 500 is reported directly. Only "invalid_grant"
// becomes the request to sign in again; any other refusal shows its status and reason.
TEST_F(UsageFetch, FailuresOfTheOAuthRoad) {
  // At 500 characters this is well over the 120 that an error text may quote.
  const std::string long_body(500, 'x');
  // The reason after a usage status is error.message, or error.type when there is no message. A
  // message that is not a text, such as 5, gives the whole body instead of the type, and a body
  // that is not JSON is cut to 120 characters.
  struct Case {
    const char* name;
    json usage_answers;
    json token_answers;
    std::string want;
  } cases[] = {
      {"refused refresh", json::array({{{"status", 401}}}),
       json::array({{{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}),
       "세션 만료 — 터미널에서 `claude` 재로그인 필요"},
      {"other refusal", json::array({{{"status", 403}}}),
       json::array({{{"status", 400}, {"body", R"({"error":"invalid_client"})"}}}), "refresh 400: invalid_client"},
      {"refusal without JSON", json::array({{{"status", 401}}}), json::array({{{"status", 502}, {"body", long_body}}}),
       "refresh 502: " + truncate_chars(long_body, 120)},
      {"unreadable refresh answer", json::array({{{"status", 401}}}),
       json::array({{{"status", 200}, {"body", R"({"access_token":null})"}}}),
       "refresh 응답 파싱 실패: invalid type: null, expected a string"},
      {"second unauthorised",
       json::array({{{"status", 401}}, {{"status", 401}, {"body", R"({"error":{"message":"still no"}})"}}}),
       json::array({{{"status", 200}, {"body", R"({"access_token":"t2","expires_in":60})"}}}), "usage 401: still no"},
      {"error type", json::array({{{"status", 500}, {"body", R"({"error":{"type":"overloaded"}})"}}}), json::array(),
       "usage 500: overloaded"},
      {"message not a text", json::array({{{"status", 500}, {"body", R"({"error":{"message":5,"type":"t"}})"}}}),
       json::array(), R"(usage 500: {"error":{"message":5,"type":"t"}})"},
      {"long body", json::array({{{"status", 500}, {"body", long_body}}}), json::array(),
       "usage 500: " + truncate_chars(long_body, 120)},
      {"malformed figures", json::array({{{"status", 200}, {"body", R"({"five_hour":{"utilization":1.5}})"}}}),
       json::array(), "usage 응답 파싱 실패: invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one peer, so its recorded requests must go before each row, or the refresh
    // count at the end would add up over the rows.
    peer_.control("POST", "/_control/reset");
    write_cli("a", "r");
    // Cached figures would stand in for the failure and hide the error text this test is about.
    std::filesystem::remove(cache_file());
    // An earlier row may have left a refreshed token in memory, such as "t2", and this row has to
    // start from the stored one.
    clear_access_token();
    peer_.script("GET", "/api/oauth/usage", c.usage_answers);
    if (!c.token_answers.empty()) peer_.script("POST", "/v1/oauth/token", c.token_answers);
    EXPECT_EQ(fetch_text(), "error: " + c.want);
    // One refresh at most, even when the new token is refused too. Without that bound a service
    // that keeps answering 401 would cause an endless loop.
    EXPECT_LE(peer_.requests_to("/v1/oauth/token").size(), 1u);
  }
}

TEST_F(UsageFetch, RateLimitSetsTheDeadline) {
  write_cli("a", "r");
  // Retry-After is in seconds, so "10" moves the deadline 10000 ms ahead. The error shown to the
  // user has only the message, while status, header and body go to stderr.
  peer_.script("GET", "/api/oauth/usage",
               json::array({{{"status", 429},
                             {"headers", {{"Retry-After", "10"}}},
                             {"body", R"({"error":{"type":"rate_limit_error","message":"slow down"}})"}}}));
  testing::internal::CaptureStderr();
  const auto before = now_ms();
  EXPECT_EQ(fetch_text(), "error: usage 429: slow down");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[claude_usage] usage 429 Too Many Requests retry-after=Some(\"10\") body={\"error\""),
            std::string::npos)
      << err;
  auto until = load_usage_cache(*st_).rate_limited_until_ms;
  EXPECT_GE(until, before + 10000);
  EXPECT_LE(until, now_ms() + 10000);
  // While the deadline holds nothing is sent.
  EXPECT_EQ(fetch_text(), "error: 요청 한도 초과 — 약 1분 후 풀림 (그동안 호출 안 함)");
  // Only the request that met the 429 was sent. The ten seconds left are less than a minute and
  // are shown as one.
  EXPECT_EQ(peer_.requests_to("/api/oauth/usage").size(), 1u);

  // With older figures cached, a 429 answers with them.
  seed_cache(older(), 1, 0);
  // Seeding the cache has also removed the deadline, otherwise this answer would never be asked
  // for.
  peer_.script("GET", "/api/oauth/usage", json::array({{{"status", 429}}}));
  EXPECT_EQ(fetch_text(), usage_json(older()).dump());
  // The default is 300000 ms. The looser bound of 200000 is enough to tell it from the ten seconds
  // set before.
  EXPECT_GT(load_usage_cache(*st_).rate_limited_until_ms, before + 200000);  // no header: five minutes
}

TEST_F(UsageFetch, TimeOutAndUnreachableService) {
  write_cli("a", "r");
  // The time-out is shortened so that the delayed answer below comes too late without slowing the
  // test.
  st_->timings.http_timeout = std::chrono::milliseconds(300);
  peer_.script("GET", "/api/oauth/usage", json::array({{{"status", 200}, {"body", kUsageBody}, {"delay", 2}}}));
  auto r = fetch();
  ASSERT_FALSE(r);
  // Only the start of the text is compared, as the rest describes the transport failure and
  // differs from case to case.
  EXPECT_EQ(r.error().rfind("usage 요청 실패: ", 0), 0u) << r.error();
  // Nothing normally listens on port 1 of the loopback address, so this connection is refused
  // instead of timing out.
  st_->endpoints.api_origin = "http://127.0.0.1:1";
  r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("usage 요청 실패: ", 0), 0u) << r.error();
  // Only http and https are spoken.
  st_->endpoints.api_origin = "file:///etc";
  r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("usage 요청 실패: ", 0), 0u) << r.error();
}

TEST_F(UsageFetch, NoCredentials) {
  EXPECT_EQ(fetch_text(), "error: 로그인이 필요합니다");
  // The missing sign-in is an error only while there is nothing to show. Old figures, even very
  // old ones, are preferred to the message.
  seed_cache(older(), 1, 0);
  EXPECT_EQ(fetch_text(), usage_json(older()).dump());
}

// ---- the hidden web view ----

TEST_F(UsageFetch, WebReadThroughTheHiddenView) {
  // A saved organization is what selects the web view. No credentials are written, so a result can
  // come from nowhere else.
  seed_cache(std::nullopt, 0, 0, "org-1");
  // The callback plays the page. The injected script asks for the organization's usage, and the
  // page reports back through the fragment of its own address, as a marker followed by
  // percent-encoded JSON.
  views_->on_evaluate = [this](const std::string& label, const std::string& script) {
    // The view also gets a script that clears the fragment. Without this condition that one would
    // be answered with a new report.
    if (script.find("/api/organizations/org-1/usage") != std::string::npos)
      views_->set_url(label,
                      "https://claude.test/#VORPANE_DATA:" +
                          percent_encode(R"({"five_hour":{"utilization":12.7},"seven_day":{"used_percentage":3}})"));
  };
  auto r = fetch();
  ASSERT_TRUE(r) << r.error();
  // The web road is more lenient than the OAuth one: 12.7 is cut to 12, where the other refuses
  // 1.5, and used_percentage is accepted in place of utilization.
  EXPECT_EQ(
      usage_json(*r).dump(),
      R"({"fiveHour":{"utilization":12,"resetsAt":null},"sevenDay":{"utilization":3,"resetsAt":null},"sevenDayOpus":null,"extraUsage":null})");
  ASSERT_EQ(views_->created.size(), 1u);
  EXPECT_EQ(views_->created[0].label, "claude-web-hidden");
  EXPECT_EQ(views_->created[0].url, "https://claude.test/");
  EXPECT_FALSE(views_->created[0].visible);
  auto scripts = views_->scripts_of("claude-web-hidden");
  // One script asks for the figures and the second clears the fragment, so that a later fetch
  // cannot take the old report for a new one.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], "location.hash=''");
  auto cache = load_usage_cache(*st_);
  // Saving new figures must carry the organization along, or the next fetch would leave the web
  // road.
  EXPECT_EQ(cache.web_org_id, std::optional<std::string>("org-1"));
  EXPECT_EQ(cache.usage, *r);
  EXPECT_TRUE(peer_.requests_to("/api/oauth/usage").empty());

  // The existing view is used again without being built anew.
  seed_cache(std::nullopt, 0, 0, "org-1");
  // Seeding again drops the fresh figures, so this fetch has to go through the view once more.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(views_->created.size(), 1u);
}

// Whatever goes wrong in the view, the user still gets figures through OAuth, and the reason goes
// only to stderr. A report on another host is treated as no report, so it ends in the same
// time-out as silence.
TEST_F(UsageFetch, WebReadFailuresFallBackToOAuth) {
  write_cli("a", "r");
  struct Case {
    const char* name;
    std::string fragment_url;  // what the page reports, "" for nothing
    std::string reason;
  } cases[] = {
      {"error report", "https://claude.test/#VORPANE_ERR:" + percent_encode("Failed to fetch"), "Failed to fetch"},
      {"not JSON", "https://claude.test/#VORPANE_DATA:%7Bx", "파싱 실패: "},
      {"no report", "", "웹뷰 응답 시간 초과"},
      {"report on another host", "https://evil.test/#VORPANE_DATA:%7B%7D", "웹뷰 응답 시간 초과"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_cache(std::nullopt, 0, 0, "org-1");
    // The callback stays in views_ after this round, so it holds its own copy of the address and
    // no reference to the table row.
    views_->on_evaluate = [this, url = c.fragment_url](const std::string& label, const std::string& script) {
      if (!url.empty() && script.find("/usage") != std::string::npos) views_->set_url(label, url);
    };
    peer_.script("GET", "/api/oauth/usage", json::array({{{"status", 200}, {"body", kUsageBody}}}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(fetch_text(), kUsageJson);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[claude_usage] 웹뷰 갱신 실패: " + c.reason), std::string::npos) << err;
    EXPECT_NE(err.find(", OAuth fallback"), std::string::npos) << err;
    // A failed read must not forget the organization, so that the next fetch tries the view again.
    EXPECT_EQ(load_usage_cache(*st_).web_org_id, std::optional<std::string>("org-1"));
    // The view is shared by the rounds. A report left in its address could be read as the answer
    // of the next one.
    views_->set_url("claude-web-hidden", "https://claude.test/");
  }
  // A view that cannot be built.
  views_->user_close("claude-web-hidden");
  // The view was closed just before because an open one is used again, and then this error would
  // never arise.
  views_->create_error = "no display";
  seed_cache(std::nullopt, 0, 0, "org-1");
  peer_.script("GET", "/api/oauth/usage", json::array({{{"status", 200}, {"body", kUsageBody}}}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fetch_text(), kUsageJson);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("숨겨진 웹뷰 실패: no display"), std::string::npos);
}

}  // namespace
