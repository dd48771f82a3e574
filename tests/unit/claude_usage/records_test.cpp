// Texts, credentials records and files, the token cache, and the usage records and cache file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "claude_usage/common.hpp"
#include "claude_usage/fetch.hpp"
#include "fixture.hpp"
#include "json/value.hpp"

namespace {

using namespace claude_usage;
using claude_test::read_file;
using claude_test::write_file;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters, not bytes: 150 of the Korean letter take 450 bytes and still fit in
// 200. The ellipsis comes on top of the limit, so 201 letters become 200 plus the mark.
TEST(ClaudeText, TruncateCountsCharacters) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {repeat("a", 200), 200, repeat("a", 200)},
      {repeat("a", 201), 200, repeat("a", 200) + "…"},
      {repeat("한", 150), 200, repeat("한", 150)},
      {repeat("한", 3), 2, "한한…"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.n), c.out) << c.in.size();
}

TEST(ClaudeText, PercentCodingAndStatusPhrases) {
  EXPECT_EQ(percent_encode("http://localhost:5/callback"), "http%3A%2F%2Flocalhost%3A5%2Fcallback");
  // A space becomes %20, not a plus sign, and the marks ~ - . _ stay as they are.
  EXPECT_EQ(percent_encode("a b~-._"), "a%20b~-._");
  EXPECT_EQ(percent_encode("한"), "%ED%95%9C");
  // The cut-off escape at the end is kept as plain text, while a complete escape that yields
  // invalid UTF-8 makes the whole decoding fail.
  EXPECT_EQ(percent_decode_utf8("%ED%95%9C%2"), std::optional<std::string>("한%2"));
  EXPECT_EQ(percent_decode_utf8("%FF"), std::nullopt);
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(ClaudeText, RetryAfterWaits) {
  // Seconds become milliseconds, capped at two hours: 86400 gives 7200000. A negative number means
  // no wait. A missing header, a date, a fraction or a number too large for 64 bits falls back to
  // five minutes, so the twenty nines give 300000 and not the cap. Spaces and tabs are trimmed,
  // other control characters aren't; that literal is split so the 5 isn't read as part of the hex
  // escape.
  struct Case {
    std::optional<std::string> header;
    std::int64_t wait;
  } cases[] = {
      {"10", 10000},
      {" 10\t", 10000},
      {"+7", 7000},
      {"86400", 7200000},
      {"7200", 7200000},
      {"-5", 0},
      {"0", 0},
      {std::nullopt, 300000},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 300000},
      {"1.5", 300000},
      {"99999999999999999999", 300000},
      {"+-5", 300000},
      {"\x01"
       "5",
       300000},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_wait_ms(c.header), c.wait) << c.header.value_or("<none>");
  // The lifetime is in seconds and the result in milliseconds. A lifetime of zero or less counts
  // as one hour.
  EXPECT_EQ(token_expiry(1000, 28800), 1000 + 28800000);
  EXPECT_EQ(token_expiry(1000, 0), 1000 + 3600000);
  EXPECT_EQ(token_expiry(1000, -3), 1000 + 3600000);
}

// ---- credentials ----

TEST(ClaudeCredentials, ParseTable) {
  // An absent expiresAt reads as 0, but one that is present must be an integer that fits in 64
  // signed bits: null, 1.5e12 (a whole number in floating form) and 9223372036854775808 (one past
  // the maximum) are refused. Both tokens are required, a repeated member is refused, and unknown
  // members are ignored.
  struct Case {
    std::string text;
    bool ok;
    std::int64_t expires = 0;
  } cases[] = {
      {R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":5},"x":1})", true, 5},
      {R"({"claudeAiOauth":{"refreshToken":"r","accessToken":"a","other":[1]}})", true, 0},
      {R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":null}})", false},
      {R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":1.5e12}})", false},
      {R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":9223372036854775808}})", false},
      {R"({"claudeAiOauth":{"accessToken":"a","accessToken":"b","refreshToken":"r"}})", false},
      {R"({"claudeAiOauth":{"accessToken":null,"refreshToken":"r"}})", false},
      {R"({"claudeAiOauth":{"accessToken":"a"}})", false},
      {R"({"other":{}})", false},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    // Every row is readable JSON, the one with the repeated member too, so each refusal below
    // comes from parse_credentials and not from the JSON reader.
    ASSERT_TRUE(doc) << c.text;
    auto r = parse_credentials(doc->root());
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->expires_at, c.expires);
    } else {
      EXPECT_EQ(r.error().rfind("자격증명 파싱 실패: ", 0), 0u) << r.error();
    }
  }
}

class CredentialFiles : public claude_test::ClaudeTest {};

TEST_F(CredentialFiles, OwnFileWinsUnlessItHoldsNoToken) {
  // The client's file expires far later than our own, which has an expiry of 1, so the test shows
  // that the choice goes by file and not by expiry.
  write_cli("cli-a", "cli-r", 9000000000000);
  save_app_credentials(*st_, "own-a", std::string("own-r"), 1);
  auto r = read_credentials(*st_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->creds.access_token, "own-a");
  EXPECT_EQ(r->path, own_file());

  // Saving without a refresh token doesn't keep the earlier "own-r"; otherwise our file would
  // still be usable and the lookup wouldn't move on to the client's.
  save_app_credentials(*st_, "", std::nullopt, 1);  // both tokens empty: not usable
  r = read_credentials(*st_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->creds.access_token, "cli-a");

  save_app_credentials(*st_, "", std::string("own-r"), 1);  // a refresh token alone is usable
  r = read_credentials(*st_);
  ASSERT_TRUE(r);
  // The access token is empty here, so the path is what shows which file was chosen.
  EXPECT_EQ(r->path, own_file());
}

TEST_F(CredentialFiles, LookupFailures) {
  // Our own file is never written in this test, so each lookup falls through to the client's file,
  // which doesn't exist yet either.
  EXPECT_EQ(read_credentials(*st_).error(), "로그인이 필요합니다");
  write_file(cli_file(), "{not json");
  EXPECT_EQ(read_credentials(*st_).error().rfind("자격증명 파싱 실패: ", 0), 0u);
  // Bytes that aren't UTF-8 are treated like a missing file, whereas readable text that isn't JSON
  // is reported as a parse failure.
  write_file(cli_file(), "\xff\xfe");
  EXPECT_EQ(read_credentials(*st_).error(), "로그인이 필요합니다");
  // Two empty tokens in the client's own file are returned as they are.
  write_cli("", "");
  EXPECT_TRUE(read_credentials(*st_));
  // Comes last, since cli_file() and write_cli need the home folder.
  st_->home_dir.reset();
  EXPECT_EQ(read_credentials(*st_).error(), "no home dir");
}

TEST_F(CredentialFiles, OwnFileIsSealedPrivateAndReplacesThePlainForm) {
  // A file from before sealing, in plain JSON, still reads.
  write_file(own_file(), R"({"claudeAiOauth":{"accessToken":"plain-a","refreshToken":"plain-r","expiresAt":3}})");
  auto r = read_app_credentials(*st_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->creds.access_token, "plain-a");

  save_app_credentials(*st_, "secret-access-token", std::string("secret-refresh-token"), 42);
  std::string bytes = read_file(own_file());
  EXPECT_EQ(bytes.find("secret-access-token"), std::string::npos);
  EXPECT_EQ(bytes.find("claudeAiOauth"), std::string::npos);
  // The plain form is a JSON object and starts with a brace, so a different first byte shows that
  // saving replaced the form as well as the contents.
  EXPECT_NE(bytes.front(), '{');
  struct stat sb {};
  ASSERT_EQ(::stat(own_file().c_str(), &sb), 0);
  // The mask keeps the permission bits and drops the file type; only the owner may read or write.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  r = read_app_credentials(*st_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->creds.access_token, "secret-access-token");
  EXPECT_EQ(r->creds.refresh_token, "secret-refresh-token");
  EXPECT_EQ(r->creds.expires_at, 42);

  // Sealed under another key: unreadable, so treated as absent.
  auto other = std::make_shared<storage::Protector>(std::make_shared<storage_test::MemorySecretStore>());
  // Only opening is swapped, so the file on disk stays as sealed before. The lambda holds its own
  // shared pointer, which keeps the other protector alive as long as the sealer, and turns the
  // protector's error into text.
  st_->sealer.open = [other](std::string_view s) -> util::Result<std::optional<std::string>> {
    auto o = other->open(s);
    if (!o) return util::err<std::optional<std::string>>(o.error().text());
    return *o;
  };
  EXPECT_FALSE(read_app_credentials(*st_));
  // Without a sealer nothing is written in the clear.
  st_->sealer = {};
  // The sealed file from the earlier save has to go first, or the check below couldn't show that
  // this save wrote nothing.
  std::filesystem::remove(own_file());
  save_app_credentials(*st_, "a", std::nullopt, 1);
  EXPECT_FALSE(std::filesystem::exists(own_file()));
}

TEST_F(CredentialFiles, WriteBackKeepsOtherMembersInNameOrder) {
  // The input is deliberately out of name order, spread over lines, and has members the
  // credentials don't use, both beside the tokens and at the top level.
  write_file(cli_file(),
             "{\n  \"zeta\": 1,\n  \"claudeAiOauth\": {\"scopes\": [\"a\"], \"accessToken\": \"x\", \"refreshToken\": "
             "\"y\", \"expiresAt\": 1},\n  \"alpha\": {\"b\": 2, \"a\": 1}\n}\n");
  auto r = read_credentials(*st_);
  ASSERT_TRUE(r);
  // r->file holds the whole document, not just the tokens, so changing one member and writing it
  // back keeps `scopes`, `zeta` and `alpha`. The layout isn't kept: the result is compact and
  // sorted at every level.
  r->file["claudeAiOauth"]["accessToken"] = "new";
  write_json_file(*st_, r->path, r->file);
  EXPECT_EQ(
      read_file(cli_file()),
      R"({"alpha":{"a":1,"b":2},"claudeAiOauth":{"accessToken":"new","expiresAt":1,"refreshToken":"y","scopes":["a"]},"zeta":1})");
}

TEST(ClaudeTokenCache, ValidForMoreThanFiveMinutes) {
  // With expiry at 1000000 and a margin of 300000 ms, a token with exactly five minutes left no
  // longer counts, and one with a single millisecond more does.
  store_access_token("tok", 1000000);
  EXPECT_EQ(cached_access_token(1000000 - 300000), std::nullopt);
  EXPECT_EQ(cached_access_token(1000000 - 300001), std::optional<std::string>("tok"));
  // The cache is shared by the whole process and this test has no fixture to clear it, so it
  // cleans up after itself.
  clear_access_token();
  EXPECT_EQ(cached_access_token(0), std::nullopt);
}

// ---- usage records ----

TEST(ClaudeUsageRecords, ServiceRecordTable) {
  // A missing member and a null one both give null, but a window that is present without
  // utilization counts as 0. Utilization must be an integer from 0 to 4294967295, so 37.5, -1,
  // null and 4294967296 fail; credits may be negative. One bad or repeated member makes the whole
  // record unreadable.
  struct Case {
    std::string body;
    std::string out;  // the UI record, or "" for unreadable
  } cases[] = {
      {R"({"five_hour":{"utilization":37,"resets_at":"2025-01-01T00:00:00Z"},"seven_day":null,"x":1})",
       R"({"fiveHour":{"utilization":37,"resetsAt":"2025-01-01T00:00:00Z"},"sevenDay":null,"sevenDayOpus":null,"extraUsage":null})"},
      {R"({"seven_day_opus":{"resets_at":null}})",
       R"({"fiveHour":null,"sevenDay":null,"sevenDayOpus":{"utilization":0,"resetsAt":null},"extraUsage":null})"},
      {R"({"extra_usage":{}})",
       R"({"fiveHour":null,"sevenDay":null,"sevenDayOpus":null,"extraUsage":{"isEnabled":false,"usedCredits":0,"monthlyLimit":0,"currency":null}})"},
      {R"({"extra_usage":{"is_enabled":true,"used_credits":-4,"monthly_limit":100,"currency":"USD"}})",
       R"({"fiveHour":null,"sevenDay":null,"sevenDayOpus":null,"extraUsage":{"isEnabled":true,"usedCredits":-4,"monthlyLimit":100,"currency":"USD"}})"},
      {R"({"five_hour":{"utilization":37.5}})", ""},
      {R"({"five_hour":{"utilization":-1}})", ""},
      {R"({"five_hour":{"utilization":null}})", ""},
      {R"({"five_hour":{"utilization":4294967296}})", ""},
      {R"({"extra_usage":{"is_enabled":1}})", ""},
      {R"({"five_hour":{},"five_hour":{}})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_raw_usage(c.body);
    if (c.out.empty()) {
      EXPECT_FALSE(r) << c.body;
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      // Compared as text, so the order of the members counts as well as their values.
      EXPECT_EQ(usage_json(*r).dump(), c.out);
    }
  }
}

TEST(ClaudeUsageRecords, WebWindowTable) {
  // The web page's windows are read more leniently: 12.7 is cut to 12, -5 is raised to 0 and
  // 5000000000 is lowered to 4294967295. Without a number there is no window, unlike the service
  // record, where it would be 0. A null utilization isn't replaced by used_percentage, and a
  // resets_at that isn't a string is dropped while the window stays.
  struct Case {
    std::string value;
    std::optional<std::uint32_t> utilization;
    std::optional<std::string> resets;
  } cases[] = {
      {R"({"used_percentage":12.7})", 12u, std::nullopt},
      {R"({"utilization":-5,"resets_at":"t"})", 0u, "t"},
      {R"({"utilization":5000000000})", 4294967295u, std::nullopt},
      {R"({"utilization":"5"})", std::nullopt, std::nullopt},
      {R"({"utilization":null,"used_percentage":3})", std::nullopt, std::nullopt},
      {R"({"resets_at":"t"})", std::nullopt, std::nullopt},
      {R"({"utilization":8,"resets_at":5})", 8u, std::nullopt},
      {R"([1])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.value);
    ASSERT_TRUE(doc);
    auto w = parse_web_window(doc->root());
    // Stops the test on a mismatch, so the values below are compared only when both sides have
    // one.
    ASSERT_EQ(w.has_value(), c.utilization.has_value()) << c.value;
    if (w) {
      EXPECT_EQ(w->utilization, *c.utilization) << c.value;
      EXPECT_EQ(w->resets_at, c.resets) << c.value;
    }
  }
  // Values of another shape give an empty record instead of an error, and extra_usage isn't taken
  // from the web answer even when it is enabled.
  for (std::string v : {R"([1,2])", R"("error")", R"({"extra_usage":{"is_enabled":true}})"}) {
    auto doc = json::parse(v);
    EXPECT_EQ(usage_json(parse_web_usage(doc->root())).dump(),
              R"({"fiveHour":null,"sevenDay":null,"sevenDayOpus":null,"extraUsage":null})");
  }
}

class UsageCache : public claude_test::ClaudeTest {};

TEST_F(UsageCache, FileFormAndTolerantReading) {
  // Fills every member, with set and unset optionals at both levels, so the exact text below fixes
  // names, order and the writing of nulls, and the load after it proves the round trip.
  PersistState s;
  s.usage = ClaudeUsage{UsageWindow{5, "r"}, std::nullopt, std::nullopt, ExtraUsage{true, 1, 2, std::nullopt}};
  s.at_ms = 10;
  s.rate_limited_until_ms = 20;
  s.web_org_id = "org";
  ASSERT_TRUE(save_usage_cache(*st_, s));
  EXPECT_EQ(
      read_file(cache_file()),
      R"({"usage":{"fiveHour":{"utilization":5,"resetsAt":"r"},"sevenDay":null,"sevenDayOpus":null,"extraUsage":{"isEnabled":true,"usedCredits":1,"monthlyLimit":2,"currency":null}},"atMs":10,"rateLimitedUntilMs":20,"webOrgId":"org"})");
  EXPECT_EQ(load_usage_cache(*st_), s);

  // atMs is required, while usage and webOrgId may be absent or null. A fault anywhere discards
  // everything: the window without utilization also loses the good atMs of 3, rather than counting
  // as 0 as in the service's record.
  struct Case {
    std::string text;
    PersistState want;
  } cases[] = {
      {R"({"rateLimitedUntilMs":1,"webOrgId":"o"})", PersistState{}},  // atMs missing: empty, org lost
      {R"({"usage":null,"atMs":3,"rateLimitedUntilMs":4,"webOrgId":"o"})", PersistState{std::nullopt, 3, 4, "o"}},
      {R"({"atMs":3,"rateLimitedUntilMs":4,"usage":{"fiveHour":{"utilization":1}}})",
       PersistState{ClaudeUsage{UsageWindow{1, std::nullopt}, {}, {}, {}}, 3, 4, std::nullopt}},
      {R"({"atMs":3,"rateLimitedUntilMs":4,"usage":{"fiveHour":{"resetsAt":"x"}}})", PersistState{}},
      {"garbage", PersistState{}},
  };
  for (const auto& c : cases) {
    write_file(cache_file(), c.text);
    EXPECT_EQ(load_usage_cache(*st_), c.want) << c.text;
  }
  // With no data folder, saving reports failure while loading quietly gives the empty state.
  st_->app_data_dir.reset();
  EXPECT_FALSE(save_usage_cache(*st_, s));
  EXPECT_EQ(load_usage_cache(*st_), PersistState{});
}

TEST_F(UsageCache, ConcurrentWritersKeepEachOthersMembers) {
  // Each writer changes only its own member; none may undo the other's.
  std::thread a([&] {
    // Each update reads the state, changes one member and writes all of it back. If two could
    // overlap, this thread would write back an org id it had read before the other changed it.
    for (int i = 1; i <= 50; ++i) update_usage_cache(*st_, [i](PersistState& s) { s.at_ms = i; });
  });
  std::thread b([&] {
    for (int i = 1; i <= 50; ++i)
      update_usage_cache(*st_, [i](PersistState& s) { s.web_org_id = "org-" + std::to_string(i); });
  });
  a.join();
  b.join();
  // Both threads have ended, and each wrote its values in rising order, so both members must stand
  // at their fiftieth value whichever thread finished last.
  auto s = load_usage_cache(*st_);
  EXPECT_EQ(s.at_ms, 50);
  EXPECT_EQ(s.web_org_id, std::optional<std::string>("org-50"));
}

}  // namespace
