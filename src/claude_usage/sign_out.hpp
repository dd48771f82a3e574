// Whether the program has a Claude sign-in of its own (`claude_oauth_status`), and the sign-out that
// removes it (`claude_oauth_logout`): own credentials, token cache, cached web session and figures,
// and the site's cookies through a hidden window. The command-line client's sign-in is left alone.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>

#include "claude_usage/state.hpp"
#include "util/result.hpp"

namespace claude_usage {

inline constexpr const char* kLogoutLabel = "claude-web-logout";

struct ClaudeLoginState {
  bool logged_in = false;
};
nlohmann::ordered_json login_state_json(const ClaudeLoginState& s);

ClaudeLoginState claude_oauth_status(const ClaudeUsageState& st);
// The cookie-expiring script for the web site's domain; it posts the site's logout and writes into the
// page's fragment whether that was answered.
std::string sign_out_script(std::string_view web_host);
// Fails when the web session could not be ended: its page never loaded, or no logout request was
// answered. Everything of the program's own is removed either way.
boost::asio::awaitable<util::Result<void>> claude_oauth_logout(std::shared_ptr<const ClaudeUsageState> st);

}  // namespace claude_usage
