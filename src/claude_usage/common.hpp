// Small helpers shared by the Claude meters: clock, text cutting, percent coding, URL pieces, the
// standard-error lines, status texts, JSON conversion and whole-file reads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/utf8.hpp"

namespace claude_usage {

// The sign-in's OAuth client, shared by the code exchange and the refresh.
inline constexpr std::string_view kClientId = "5f3e8a21-7c4b-4d90-b1a6-2e7d9c0f4b83";
inline constexpr std::string_view kScope =
    "user:profile user:inference user:sessions:claude_code user:mcp_servers user:file_upload";
inline constexpr std::string_view kUserAgent = "claude-code/2.1.69";
inline constexpr std::string_view kTokenPath = "/v1/oauth/token";
inline constexpr std::int64_t kDefaultTokenLifetimeMs = 3600000;

// a − b, held to the signed 64-bit range instead of wrapping.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
// now + seconds × 1000 when seconds > 0, else now + one hour; saturating.
std::int64_t token_expiry(std::int64_t now, std::int64_t expires_in_s);

// Unix milliseconds; 0 when the clock reads before the epoch.
std::int64_t now_ms();
// The first `n` characters (code points) followed by "…" when the text is longer, else the text.
std::string truncate_chars(std::string_view text, std::size_t n);

using util::is_valid_utf8;

// Every byte other than ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// Decodes "%XX" escapes; none when the result is not valid UTF-8. Malformed escapes stay as they are.
std::optional<std::string> percent_decode_utf8(std::string_view text);
// The text after the URL's first "#", or none.
std::optional<std::string_view> url_fragment(std::string_view url);

// Writes one line (a line feed is added) to the standard error stream.
void diag_line(std::string_view line);
// "429 Too Many Requests"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(long code);

util::Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace claude_usage
