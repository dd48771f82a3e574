// The OAuth sign-in behind `claude_oauth_login`: authorisation code with PKCE (S256), the browser
// opened on the service's authorisation page, the redirect caught on 127.0.0.1, the code exchanged
// for tokens, which go to the program's own credentials file and the token cache.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "claude_usage/state.hpp"
#include "util/result.hpp"

namespace claude_usage {

// Base64url (no padding) of SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);
// 32 random bytes as Base64url without padding (43 characters).
std::string random_url_token();
std::string authorize_url(const Endpoints& endpoints, std::string_view redirect_uri, std::string_view challenge,
                          std::string_view state);

// One request read by the listener.
struct Callback {
  enum class Kind {
    other,        // its request line has no "/callback": answered 404
    wrong_state,  // no state or another one: not our sign-in's answer, so it ends nothing
    no_code,      // our state without a code (the user refused): the sign-in ends
    code,         // our state and a code
  };
  Kind kind = Kind::other;
  std::string code;
};
Callback judge_callback(std::string_view request, std::string_view sent_state);

// Serves the listener's connections at once, each given `request_wait` for its request, until one
// brings our state: its code, or "code 파라미터 없음". Other requests are answered and waited past.
boost::asio::awaitable<util::Result<std::string>> oauth_callback_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                                                          std::string sent_state,
                                                                          std::chrono::milliseconds request_wait);
boost::asio::awaitable<util::Result<void>> claude_oauth_flow(std::shared_ptr<const ClaudeUsageState> st);

}  // namespace claude_usage
