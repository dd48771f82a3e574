// The usage fetch behind `claude_code_usage`: cached figures while fresh or rate-limited, else the
// hidden web view (when a web sign-in stored an organisation), else the OAuth usage endpoint with
// one token refresh on 401/403; older cached figures stand in for a failure.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "claude_usage/http.hpp"
#include "claude_usage/state.hpp"
#include "claude_usage/usage.hpp"

namespace claude_usage {

inline constexpr const char* kHiddenLabel = "claude-web-hidden";

boost::asio::awaitable<util::Result<ClaudeUsage>> fetch_usage(std::shared_ptr<const ClaudeUsageState> st);
// GET of the OAuth usage endpoint; error "usage 요청 실패: {}".
boost::asio::awaitable<util::Result<HttpResponse>> request_usage(const ClaudeUsageState& st, std::string access_token);

// The hidden view's script: the organisation's usage from the site, reported through the fragment.
std::string usage_script(std::string_view org_id);

// Retry-After as a wait in ms: whole seconds (sign allowed) clamped to 0..7,200,000; else 300,000.
std::int64_t retry_after_wait_ms(const std::optional<std::string>& header);

}  // namespace claude_usage
