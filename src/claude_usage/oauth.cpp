/*
 * Signs the user in through the browser with the OAuth authorization-code flow and PKCE, then
 * stores the tokens. claude_oauth_flow listens on a local port, opens the authorize page and waits
 * for the redirect. Each connection gets a serve_callback task, judge_callback sorts its request,
 * and the first verdict passes through a one-slot channel to first_verdict. The code is then
 * exchanged together with the verifier, and the tokens go to the credentials file and the
 * in-memory cache. Listening must come before building the URL, because the port is part of the
 * redirect address.
 */
#include "claude_usage/oauth.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <variant>

#include "claude_usage/common.hpp"
#include "claude_usage/credentials.hpp"
#include "claude_usage/http.hpp"
#include "util/encoding.hpp"
#include "util/join.hpp"
#include "util/utf8.hpp"

namespace claude_usage {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using CodeResult = util::Result<std::string>;
using VoidResult = util::Result<void>;

CodeResult code_ok(std::string s) { return util::ok(std::move(s)); }
CodeResult code_err(std::string s) { return util::err<std::string>(std::move(s)); }

// The URL alphabet without padding has only letters, digits, '-' and '_', so the result needs no
// escaping in a query.
std::string base64url(const unsigned char* data, std::size_t n) {
  return util::to_base64(std::string_view(reinterpret_cast<const char*>(data), n), util::Base64::url_no_padding);
}

// Content-Length counts bytes, and so does size(); the Korean bodies have more bytes than
// characters.
std::string page(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

constexpr std::string_view kSuccessBody =
    "<html><body><h2>로그인 성공!</h2><p>이 창을 닫아도 됩니다.</p></body></html>";
constexpr std::string_view kFailureBody = "<html><body><h2>로그인 실패</h2><p>다시 시도해 주세요.</p></body></html>";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Owns the text, because the buffer given to async_write only points at it and must stay valid
// until the write ends. A failed write is ignored: a browser that has gone away doesn't change the
// verdict.
asio::awaitable<void> answer(tcp::socket& socket, std::string text) {
  auto op = asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_await std::move(op);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

// Hashes the verifier's text, not the random bytes behind it, since the server repeats the hash on
// the text it receives as code_verifier. The 32-byte digest becomes 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest.data(), digest.size());
}

// 32 random bytes become 43 characters, the shortest length PKCE allows for a verifier. The state
// value is made the same way.
std::string random_url_token() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return base64url(bytes.data(), bytes.size());
}

// The challenge goes in unescaped, as base64url text needs no escaping; the redirect address and
// the scope do.
std::string authorize_url(const Endpoints& endpoints, std::string_view redirect_uri, std::string_view challenge,
                          std::string_view state) {
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&code_challenge={}&code_challenge_method=S256&scope={}&state={"
      "}",
      endpoints.oauth_origin + "/oauth/authorize", kClientId, percent_encode(redirect_uri), challenge,
      percent_encode(kScope), percent_encode(state));
}

// Judges the first line of the request only. With the sent state "xyz", "GET
// /callback?code=abc&state=xyz HTTP/1.1" gives the code "abc", while "GET /favicon.ico HTTP/1.1"
// gives the default Callback.
Callback judge_callback(std::string_view request, std::string_view sent_state) {
  // The views below all point into this copy, so it has to live until the code is copied into the
  // result.
  std::string text = util::lossy_utf8(request);
  std::string_view line(text);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find("/callback") == std::string_view::npos) return {};

  // The second white-space separated part of the request line.
  std::string_view target;
  {
    // The first round steps over the method and the second keeps the target: "GET
    // /callback?code=abc HTTP/1.1" leaves "/callback?code=abc".
    std::string_view rest = line;
    for (int part = 0; part < 2; ++part) {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !is_space(rest[end])) ++end;
      if (part == 1) target = rest.substr(0, end);
      rest.remove_prefix(end);
    }
  }
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    // The query ends at a second question mark: "code=abc?x=1" is read as "code=abc".
    if (auto q2 = query.find('?'); q2 != std::string_view::npos) query = query.substr(0, q2);
  }
  std::optional<std::string_view> code, state;
  // For a repeated name the first value wins, and a piece without '=' is skipped. An empty query
  // makes one round and finds nothing.
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (name == "code" && !code) code = value;
      if (name == "state" && !state) state = value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  bool state_ok = false;
  // Matches the state as sent or after percent-decoding, in case it was escaped on the way back. A
  // missing state fails.
  if (state) {
    auto decoded = percent_decode_utf8(*state);
    state_ok = *state == sent_state || (decoded && *decoded == sent_state);
  }
  // Tested before the code, so a request with a foreign state can't end the wait, whether or not
  // it carries a code.
  if (!state_ok) return {Callback::Kind::wrong_state, {}};
  if (!code) return {Callback::Kind::no_code, {}};
  return {Callback::Kind::code, std::string(*code)};
}

namespace {

// The verdict that ends the wait: accepted, and the code or the error text.
using Verdicts = asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::string)>;

// One connection: its request within `request_wait`, its answer, and the verdict when it ends the
// wait. A silent or broken connection is dropped and ends nothing.
asio::awaitable<void> serve_callback(tcp::socket socket, std::shared_ptr<Verdicts> verdicts, std::string sent_state,
                                     std::chrono::milliseconds request_wait) {
  std::array<char, 4096> buf{};
  asio::steady_timer limit(socket.get_executor(), request_wait);
  auto race = util::first_of(socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)),
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto read = co_await std::move(race);
  boost::system::error_code ignored;
  // Index 1 means the timer finished first: the client sent nothing in time and gets no reply.
  if (read.index() == 1) {
    socket.close(ignored);
    co_return;
  }
  auto [rec, n] = std::get<0>(read);
  // Other read errors drop the connection, as the socket closes when it is destroyed. A client
  // that closed without sending is judged as an empty request.
  if (rec && rec != asio::error::eof) co_return;
  const Callback cb = judge_callback(std::string_view(buf.data(), rec ? 0 : n), sent_state);
  std::string reply = cb.kind == Callback::Kind::other  ? std::string(kNotFound)
                      : cb.kind == Callback::Kind::code ? page(kSuccessBody)
                                                        : page(kFailureBody);
  auto op = answer(socket, std::move(reply));
  co_await std::move(op);
  // The page is written before the verdict is sent, so the browser has its answer by the time the
  // flow moves on. A wrong state also gets the failure page but sends no verdict, so a later,
  // correct callback can still succeed.
  if (cb.kind == Callback::Kind::no_code) verdicts->try_send(boost::system::error_code{}, false, "code 파라미터 없음");
  if (cb.kind == Callback::Kind::code) verdicts->try_send(boost::system::error_code{}, true, cb.code);
}

}  // namespace

namespace {

// Accepts until cancelled, each connection served by a task of its own: a silent one holds up no other.
asio::awaitable<CodeResult> accept_callbacks(tcp::acceptor& acceptor, std::shared_ptr<Verdicts> verdicts,
                                             std::string sent_state, std::chrono::milliseconds request_wait) {
  // Returns only when an accept fails. The tasks it starts are detached and may outlive it, so
  // they share ownership of the channel and own their socket.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accept = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [aec, socket] = co_await std::move(accept);
    if (aec) co_return code_err("accept: " + aec.message());
    auto serve = serve_callback(std::move(socket), verdicts, sent_state, request_wait);
    asio::co_spawn(ex, std::move(serve), asio::detached);
  }
}

// The flag tells what the text is: the code when true, the error message when false.
asio::awaitable<CodeResult> first_verdict(std::shared_ptr<Verdicts> verdicts) {
  auto receive = verdicts->async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec, accepted, text] = co_await std::move(receive);
  if (ec) co_return code_err("accept: " + ec.message());
  co_return accepted ? code_ok(std::move(text)) : code_err(std::move(text));
}

}  // namespace

asio::awaitable<util::Result<std::string>> oauth_callback_listener(tcp::acceptor& acceptor, std::string sent_state,
                                                                   std::chrono::milliseconds request_wait) {
  auto ex = co_await asio::this_coro::executor;
  // One slot: the first verdict is kept until it is read, later ones are dropped.
  auto verdicts = std::make_shared<Verdicts>(ex, 1);
  // The verdict ends the accepting; only an accept that fails ends the wait the other way.
  auto race = util::first_of(accept_callbacks(acceptor, verdicts, std::move(sent_state), request_wait),
                             first_verdict(verdicts));
  auto outcome = co_await std::move(race);
  co_return outcome.index() == 0 ? std::move(std::get<0>(outcome)) : std::move(std::get<1>(outcome));
}

// Success is an empty result, and each failure ends the flow with the text for the user. The
// tokens are stored only after the whole exchange has worked.
asio::awaitable<util::Result<void>> claude_oauth_flow(std::shared_ptr<const ClaudeUsageState> stp) {
  const ClaudeUsageState& st = *stp;
  // The verifier stays in this coroutine until the token request; the browser's URL shows only its
  // hash. That ties the code to this sign-in.
  const std::string verifier = random_url_token();
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_url_token();

  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  {
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, and the loopback address accepts connections from
    // this machine only.
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure.
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return VoidResult("로컬 서버 시작 실패: " + ec.message());
  }
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return VoidResult("포트 확인 실패: " + ec.message());
  // OAuth requires the token request to repeat the redirect address of the authorize URL exactly,
  // so both use this one string.
  const std::string redirect_uri = fmt::format("http://localhost:{}/callback", local.port());

  if (!st.opener) co_return VoidResult(std::string("브라우저 열기 실패: no opener"));
  // The acceptor is already listening here, so even a redirect that arrives before the first
  // accept waits in its queue.
  if (auto r = st.opener->open_url(authorize_url(st.endpoints, redirect_uri, challenge, state)); !r)
    co_return VoidResult("브라우저 열기 실패: " + r.error());

  asio::steady_timer timer(ex, st.timings.callback_wait);
  auto race = util::first_of(oauth_callback_listener(acceptor, state, st.timings.callback_request_wait),
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto outcome = co_await std::move(race);
  // Closed on either outcome, which frees the port before the token request.
  acceptor.close(ec);
  if (outcome.index() == 1) co_return VoidResult(std::string("로그인 시간 초과 (2분)"));
  CodeResult code = std::move(std::get<0>(outcome));
  if (!code) co_return VoidResult(code.error());

  const std::string token_url = st.endpoints.oauth_origin + std::string(kTokenPath);
  diag_line("[claude_oauth] code 수신, token 교환 시작 → " + token_url);
  if (!st.blocking) co_return VoidResult(std::string("client: no blocking pool"));
  nlohmann::ordered_json body;
  body["client_id"] = kClientId;
  body["code"] = *code;
  body["code_verifier"] = verifier;
  body["grant_type"] = "authorization_code";
  body["redirect_uri"] = redirect_uri;
  HttpRequest req;
  req.method = "POST";
  req.url = token_url;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  // The code comes from outside, and the default handler would throw on invalid UTF-8; this one
  // writes a replacement character instead.
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.timeout = st.timings.http_timeout;
  auto send = http_send(*st.blocking, std::move(req));
  auto resp = co_await std::move(send);
  if (!resp) {
    diag_line("[claude_oauth] token 교환 요청 실패: " + resp.error());
    co_return VoidResult("token 교환 실패: " + resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    diag_line(fmt::format("[claude_oauth] token 교환 실패: {} {}", status_text(resp->status), resp->body));
    co_return VoidResult(
        fmt::format("token 교환 실패 ({}): {}", status_text(resp->status), truncate_chars(resp->body, 200)));
  }
  diag_line("[claude_oauth] token 교환 성공");
  auto answer = parse_token_answer(resp->body);
  if (!answer) co_return VoidResult("token 응답 파싱 실패: " + answer.error());
  // The answer counts seconds from now, while the file and the cache hold a point in time in Unix
  // ms.
  const std::int64_t expiry = token_expiry(now_ms(), answer->expires_in);
  save_app_credentials(st, answer->access_token, answer->refresh_token, expiry);
  // Replaces a token cached earlier, which oauth_read would otherwise still prefer to the newly
  // saved file.
  store_access_token(answer->access_token, expiry);
  co_return VoidResult();
}

}  // namespace claude_usage
