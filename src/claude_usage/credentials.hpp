// The Claude sign-in's credentials: the program's own file (sealed at rest, written by the OAuth
// sign-in) and the Claude command-line client's ~/.claude/.credentials.json (read, and rewritten
// after a refresh), plus the process-wide in-memory access-token cache.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "claude_usage/state.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace claude_usage {

inline constexpr const char* kOAuthCredsFile = "claude_oauth_creds.json";

struct OAuthCreds {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix ms
};

struct CredentialsLookup {
  OAuthCreds creds;
  std::filesystem::path path;  // the file they came from
  nlohmann::json file;         // its whole value, for a write-back that keeps other members
};

// The token endpoint's answer, to a code exchange or a refresh.
struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_in = 0;  // seconds
};
// Error: the reader's text.
util::Result<TokenAnswer> parse_token_answer(std::string_view body);

std::optional<std::filesystem::path> oauth_creds_path(const ClaudeUsageState& st);
// Reads {"claudeAiOauth": {...}}; error "자격증명 파싱 실패: {}".
util::Result<OAuthCreds> parse_credentials(json::Value v);
// The program's own file when it reads and holds a non-empty token; every failure is none.
std::optional<CredentialsLookup> read_app_credentials(const ClaudeUsageState& st);
// The program's own file, else the command-line client's ("no home dir", "로그인이 필요합니다", ...).
util::Result<CredentialsLookup> read_credentials(const ClaudeUsageState& st);
// Compact JSON with members in name order; sealed when `path` is the program's own file. Mode 0600,
// replaced atomically; failures are ignored.
void write_json_file(const ClaudeUsageState& st, const std::filesystem::path& path, const nlohmann::json& value);
// Replaces the program's own file with these credentials (refresh token "" when none).
void save_app_credentials(const ClaudeUsageState& st, const std::string& access_token,
                          const std::optional<std::string>& refresh_token, std::int64_t expires_at);

// The cached token when it stays valid for more than 300,000 ms after `now`.
std::optional<std::string> cached_access_token(std::int64_t now);
std::optional<std::string> cached_access_token();
void store_access_token(std::string token, std::int64_t expires_at);
void clear_access_token();

}  // namespace claude_usage
