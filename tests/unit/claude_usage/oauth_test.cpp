// The OAuth sign-in: PKCE values, the callback judgement as a table, and whole sign-ins where the
// fake service plays the browser (it follows the authorisation URL back to our loopback listener)
// and checks the code verifier against the challenge at its token endpoint.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/url/parse.hpp>
#include <future>

#include "claude_usage/common.hpp"
#include "claude_usage/oauth.hpp"
#include "claude_usage/sign_out.hpp"
#include "fixture.hpp"

namespace {

using namespace claude_usage;
using claude_test::FakeClaude;
using claude_test::FakeOpener;
using nlohmann::json;

TEST(ClaudeOAuth, PkceChallengeIsTheRfc7636Example) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = random_url_token(), b = random_url_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

TEST(ClaudeOAuth, AuthorisationUrl) {
  Endpoints e;
  e.oauth_origin = "https://auth.example";
  EXPECT_EQ(
      authorize_url(e, "http://localhost:4242/callback", "CH", "S+/="),
      "https://auth.example/oauth/authorize?client_id=5f3e8a21-7c4b-4d90-b1a6-2e7d9c0f4b83&redirect_uri=http%3A%2F%"
      "2Flocalhost%3A4242%2Fcallback&response_type=code&code_challenge=CH&code_challenge_method=S256&scope=user%"
      "3Aprofile%20user%3Ainference%20user%3Asessions%3Aclaude_code%20user%3Amcp_servers%20user%3Afile_upload&"
      "state=S%2B%2F%3D");
}

TEST(ClaudeOAuth, CallbackJudgement) {
  const std::string kState = "st-1";
  using Kind = Callback::Kind;
  struct Case {
    std::string request;
    Kind kind;
    std::string code;
  } cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", Kind::other, ""},
      {"GET /callback?code=ab%2Fc&state=st-1 HTTP/1.1\r\n\r\n", Kind::code, "ab%2Fc"},
      {"GET /callback?state=st%2D1&code=x HTTP/1.1\r\n", Kind::code, "x"},
      {"GET /callback?code&code=real&state=st-1 HTTP/1.1\r\n", Kind::code, "real"},
      {"GET /callback?code=1&state=st-1&code=2&state=no HTTP/1.1\r\n", Kind::code, "1"},
      {"GET /callback?code=x HTTP/1.1\r\n", Kind::wrong_state, ""},
      {"GET /callback?code=x&state=other HTTP/1.1\r\n", Kind::wrong_state, ""},
      {"GET /callback?error=access_denied&state=st-1 HTTP/1.1\r\n", Kind::no_code, ""},
      {"GET /callback?error=access_denied HTTP/1.1\r\n", Kind::wrong_state, ""},
      {"GET /other?next=/callback HTTP/1.1\r\n", Kind::wrong_state, ""},
      {"GET /callback?code=x&state=st-1?more HTTP/1.1\r\n", Kind::code, "x"},
      {"GET /callback?code=x&state=st+1 HTTP/1.1\r\n", Kind::wrong_state, ""},
      {"GET /callback?code=x&state=%FF HTTP/1.1\r\n", Kind::wrong_state, ""},
      {"", Kind::other, ""},
  };
  for (const auto& c : cases) {
    auto v = judge_callback(c.request, kState);
    EXPECT_EQ(v.kind, c.kind) << c.request;
    EXPECT_EQ(v.code, c.code) << c.request;
  }
}

class OAuthSignIn : public claude_test::ClaudeTest {
 protected:
  OAuthSignIn() { use_peer(peer_); }
  util::Result<void> sign_in(FakeOpener& opener) {
    st_->opener = &opener;
    return run(claude_oauth_flow(st_));
  }
  // What the fake browser did, once it is done: a browser that never finishes is a hang for ctest's
  // time-out, not a failure a loaded machine could cause.
  json browser() {
    for (;;) {
      auto b = peer_.control("GET", "/_control/browser");
      if (b["done"] == true) return b;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The sign-in started on the runtime; returns once the browser was sent to the service.
  std::future<util::Result<void>> start_sign_in(FakeOpener& opener) {
    st_->opener = &opener;
    auto fut = boost::asio::co_spawn(runtime_.executor(), claude_oauth_flow(st_), boost::asio::use_future);
    while (opener.opened().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fut;
  }
  // Our listener's callback address with `query` and our state, as the user's browser would call it.
  static util::Result<claude_usage::HttpResponse> call_back(FakeOpener& opener, const std::string& query) {
    auto u = boost::urls::parse_uri(opener.opened()[0]);
    std::string redirect, state;
    for (auto p : u->params()) {
      if (p.key == "redirect_uri") redirect = p.value;
      if (p.key == "state") state = p.value;
    }
    claude_usage::HttpRequest cb;
    cb.url = redirect + "?" + query + "&state=" + percent_encode(state);
    return http_send_blocking(cb);
  }
  FakeClaude peer_;
};

TEST_F(OAuthSignIn, SignsInAndStoresSealedCredentials) {
  FakeOpener opener(peer_, "favicon_first");
  testing::internal::CaptureStderr();
  const auto before = now_ms();
  auto r = sign_in(opener);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error() << "\n" << err;
  EXPECT_NE(err.find("[claude_oauth] code 수신, token 교환 시작 → " + peer_.origin() + "/v1/oauth/token"),
            std::string::npos);
  EXPECT_NE(err.find("[claude_oauth] token 교환 성공"), std::string::npos);
  EXPECT_EQ(err.find("at-signed-in"), std::string::npos);  // no token in the log

  auto b = browser();
  EXPECT_EQ(b["authorize"]["client_id"], "5f3e8a21-7c4b-4d90-b1a6-2e7d9c0f4b83");
  EXPECT_EQ(b["authorize"]["code_challenge_method"], "S256");
  EXPECT_EQ(b["authorize"]["response_type"], "code");
  EXPECT_EQ(b["authorize"]["scope"], std::string(kScope));
  std::string redirect = b["authorize"]["redirect_uri"];
  EXPECT_EQ(redirect.rfind("http://localhost:", 0), 0u);
  ASSERT_EQ(b["answers"].size(), 2u);
  EXPECT_EQ(b["answers"][0][0], 404);
  EXPECT_EQ(b["answers"][1][0], 200);
  EXPECT_EQ(b["answers"][1][1], "<html><body><h2>로그인 성공!</h2><p>이 창을 닫아도 됩니다.</p></body></html>");

  auto token = peer_.requests_to("/v1/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  auto body = json::parse(token[0]["body"].get<std::string>());
  EXPECT_EQ(body["redirect_uri"], redirect);
  EXPECT_EQ(body["grant_type"], "authorization_code");
  EXPECT_EQ(FakeClaude::header(token[0], "User-Agent"), "claude-code/2.1.69");

  auto own = read_app_credentials(*st_);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->creds.access_token, "at-signed-in");
  EXPECT_EQ(own->creds.refresh_token, "rt-signed-in");
  EXPECT_GE(own->creds.expires_at, before + 28800000);
  EXPECT_EQ(claude_test::read_file(own_file()).find("at-signed-in"), std::string::npos);
  EXPECT_EQ(cached_access_token(), std::optional<std::string>("at-signed-in"));
  EXPECT_TRUE(claude_oauth_status(*st_).logged_in);
}

// Anyone on this machine can reach the listener: an answer without our state is refused and the
// sign-in waits on, until the callback with our state (here the user's refusal, sent once the other
// was answered); the user refusing at the service, with our state, ends it.
TEST_F(OAuthSignIn, OnlyACallbackWithOurStateEndsTheWait) {
  for (const std::string mode : {"wrong_state", "no_state", "denied"}) {
    SCOPED_TRACE(mode);
    peer_.control("POST", "/_control/reset");
    FakeOpener opener(peer_, mode);
    auto fut = start_sign_in(opener);
    auto b = browser();
    if (mode != "denied") {
      EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting";
      auto page = call_back(opener, "error=access_denied");
      ASSERT_TRUE(page);
    }
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "code 파라미터 없음");
    ASSERT_EQ(b["answers"].size(), 1u);
    EXPECT_EQ(b["answers"][0][0], 200);
    EXPECT_EQ(b["answers"][0][1], "<html><body><h2>로그인 실패</h2><p>다시 시도해 주세요.</p></body></html>");
    EXPECT_TRUE(peer_.requests_to("/v1/oauth/token").empty());
    EXPECT_FALSE(std::filesystem::exists(own_file()));
  }
}

// Another sign-in's callback, one without a state and a connection that never sends its request come
// first; ours still gets through while the silent one is open, which is dropped after its time.
TEST_F(OAuthSignIn, CallbacksOfOthersAndSilentConnectionsDoNotStopTheSignIn) {
  st_->timings.callback_request_wait = std::chrono::milliseconds(300);
  FakeOpener opener(peer_, "others_first");
  auto r = sign_in(opener);
  ASSERT_TRUE(r) << r.error();
  auto b = browser();
  const std::string failure = "<html><body><h2>로그인 실패</h2><p>다시 시도해 주세요.</p></body></html>";
  const std::string success = "<html><body><h2>로그인 성공!</h2><p>이 창을 닫아도 됩니다.</p></body></html>";
  EXPECT_EQ(b["answers"], json::array({json::array({200, failure}), json::array({200, failure}),
                                       json::array({200, success}), json::array({"silent connection closed", true})}));
  EXPECT_EQ(peer_.requests_to("/v1/oauth/token").size(), 1u);
  EXPECT_EQ(cached_access_token(), std::optional<std::string>("at-signed-in"));
}

TEST_F(OAuthSignIn, NoCallbackTimesOutAndReleasesThePort) {
  st_->timings.callback_wait = std::chrono::milliseconds(300);
  FakeOpener opener(peer_, "none");
  auto r = sign_in(opener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "로그인 시간 초과 (2분)");
  std::string redirect = browser()["authorize"]["redirect_uri"];
  auto port = boost::urls::parse_uri(redirect)->port();
  claude_usage::HttpRequest probe;
  probe.url = "http://127.0.0.1:" + std::string(port) + "/callback";
  probe.timeout = std::chrono::milliseconds(1000);
  EXPECT_FALSE(http_send_blocking(probe));  // nothing listens any more
}

TEST_F(OAuthSignIn, BrowserAndTokenEndpointFailures) {
  {
    FakeOpener opener(peer_, "ok");
    opener.fail = true;
    EXPECT_EQ(sign_in(opener).error(), "브라우저 열기 실패: no browser");
  }
  const std::string long_body(500, 'e');
  struct Case {
    json answer;
    std::string want;
  } cases[] = {
      {{{"status", 400}, {"body", long_body}}, "token 교환 실패 (400 Bad Request): " + truncate_chars(long_body, 200)},
      {{{"status", 200}, {"body", R"({"access_token":"a","expires_in":1.5})"}},
       "token 응답 파싱 실패: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    peer_.control("POST", "/_control/reset");
    peer_.script("POST", "/v1/oauth/token", json::array({c.answer}));
    FakeOpener opener(peer_, "ok");
    testing::internal::CaptureStderr();
    auto r = sign_in(opener);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    if (c.answer["status"] == 400) {
      EXPECT_NE(err.find("[claude_oauth] token 교환 실패: 400 Bad Request " + long_body), std::string::npos);
    }
    EXPECT_FALSE(read_app_credentials(*st_));
    EXPECT_EQ(cached_access_token(), std::nullopt);
  }
  // The token endpoint does not answer at all.
  st_->endpoints.oauth_origin = "http://127.0.0.1:1";
  FakeOpener opener(peer_, "none");
  st_->opener = &opener;
  // With no browser follow-up the listener waits; drive the callback by hand instead.
  auto fut = start_sign_in(opener);
  auto page = call_back(opener, "code=c");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("token 교환 실패: ", 0), 0u) << r.error();
}

}  // namespace
