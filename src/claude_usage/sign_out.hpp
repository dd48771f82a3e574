// Whether the program has a Claude sign-in of its own (`claude_oauth_status`), and the sign-out that
// removes it (`claude_oauth_logout`): own credentials, token cache, cached web session and figures,
// and the site's cookies through a hidden window. The command-line client's sign-in is left alone.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>

#include "claude_usage/state.hpp"

namespace claude_usage {

inline constexpr const char* kLogoutLabel = "claude-web-logout";

struct ClaudeLoginState {
  bool logged_in = false;
};
nlohmann::ordered_json login_state_json(const ClaudeLoginState& s);

ClaudeLoginState claude_oauth_status(const ClaudeUsageState& st);
// The cookie-expiring script for the web site's domain.
std::string sign_out_script(std::string_view web_host);
boost::asio::awaitable<void> claude_oauth_logout(std::shared_ptr<const ClaudeUsageState> st);

}  // namespace claude_usage
