// The web sign-in behind `claude_web_login`: a visible window on the service's login page with the
// e-mail address filled in for the user, a wait for the sign-in, then a script that finds the
// organisation and its usage with the page's own session; the organisation and figures are cached.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "claude_usage/state.hpp"
#include "claude_usage/web_views.hpp"
#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace claude_usage {

inline constexpr const char* kLoginLabel = "claude-web-login";

// The address inside a single-quoted script literal: "\" and "'" escaped, CR and LF removed.
std::string escape_script_text(std::string_view text);
// The self-invoking fill function for one address; it acts only on https pages of `web_host`.
std::string login_fill_script(std::string_view email, std::string_view web_host);
// The script that reports {"orgId","usage"} (or an error) through the page's fragment.
std::string organisation_script();

// Starts the script; a failure to start is written to standard error with `label`.
void eval_logged(WebViews& views, std::string_view window, const std::string& script, std::string_view label);
// The login window's page-load handler: a finished service page gets the fill script again.
void on_login_page_load(WebViews& views, const std::string& fill_script, const std::string& url,
                        std::string_view web_host);

boost::asio::awaitable<util::Result<void>> claude_web_login(std::shared_ptr<const ClaudeUsageState> st,
                                                            std::shared_ptr<platform::AppHandle> app,
                                                            std::string email);

}  // namespace claude_usage
