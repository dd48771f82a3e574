/*
 * Finds, stores and caches the sign-in's OAuth tokens. A lookup tries the program's own file first
 * and then the one under the home folder; both texts go through lookup_from, which yields the
 * typed tokens, the path and the whole JSON value for writing back. Writing compares the path with
 * the program's own one to decide whether the text must be sealed. The access token cache is
 * separate: it lives in memory behind a mutex, and neither reading nor writing the files touches
 * it.
 */
#include "claude_usage/credentials.hpp"

#include <mutex>

#include "claude_usage/common.hpp"
#include "json/decode.hpp"
#include "util/atomic_file.hpp"

namespace claude_usage {

namespace {

using CredsResult = util::Result<OAuthCreds>;
using LookupResult = util::Result<CredentialsLookup>;

LookupResult lookup_err(std::string text) { return util::err<CredentialsLookup>(std::move(text)); }

// A missing expiresAt is accepted, but both token keys must be present, even if their text is
// empty.
const json::Shape<OAuthCreds, 3> kCredsShape{
    "struct OAuthCreds",
    {{{"accessToken", json::Need::required, &json::member<&OAuthCreds::access_token>},
      {"refreshToken", json::Need::required, &json::member<&OAuthCreds::refresh_token>},
      {"expiresAt", json::Need::optional, &json::member<&OAuthCreds::expires_at>}}}};

struct CredentialsFile {
  OAuthCreds oauth;
};

// Reads the nested object under "claudeAiOauth" with its own shape. Returning the inner error
// makes the outer record fail with it.
json::Result<void> read_oauth(json::Value v, CredentialsFile& out, json::Source src) {
  auto r = json::read_record(v, kCredsShape, src);
  if (!r) return r.error();
  out.oauth = std::move(*r);
  return {};
}

const json::Shape<CredentialsFile, 1> kFileShape{"struct CredentialsFile",
                                                 {{{"claudeAiOauth", json::Need::required, &read_oauth}}}};

const json::Shape<TokenAnswer, 3> kTokenShape{
    "struct TokenResp",
    {{{"access_token", json::Need::required, &json::member<&TokenAnswer::access_token>},
      {"refresh_token", json::Need::optional, &json::member<&TokenAnswer::refresh_token>},
      {"expires_in", json::Need::optional, &json::member<&TokenAnswer::expires_in>}}}};

// The token and its expiry belong together, so both are read and written under mu.
struct TokenCache {
  std::mutex mu;
  std::optional<std::string> token;
  std::int64_t expires_at = 0;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
TokenCache& token_cache() {
  static TokenCache cache;
  return cache;
}

// A parsed file as a lookup, or the parse failure.
LookupResult lookup_from(const std::filesystem::path& path, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return lookup_err("자격증명 파싱 실패: " + doc.error().text());
  auto creds = parse_credentials(doc->root());
  // parse_credentials has already put the prefix on its message, so it is passed on as it is.
  if (!creds) return lookup_err(creds.error());
  // The whole value for the write-back, held with its members in name order as it is written.
  nlohmann::json whole;
  try {
    whole = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return lookup_err("자격증명 파싱 실패: " + std::string(e.what()));
  }
  return util::ok(CredentialsLookup{*creds, path, std::move(whole)});
}

}  // namespace

util::Result<TokenAnswer> parse_token_answer(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return util::err<TokenAnswer>(doc.error().text());
  auto r = json::read_record(doc->root(), kTokenShape, json::Source::argument);
  if (!r) return util::err<TokenAnswer>(r.error().text());
  return util::ok(std::move(*r));
}

// None means there is no folder for the program's own file; reading then finds nothing and saving
// does nothing.
std::optional<std::filesystem::path> oauth_creds_path(const ClaudeUsageState& st) {
  if (!st.app_data_dir) return std::nullopt;
  return *st.app_data_dir / kOAuthCredsFile;
}

util::Result<OAuthCreds> parse_credentials(json::Value v) {
  auto r = json::read_record(v, kFileShape, json::Source::argument);
  if (!r) return util::err<OAuthCreds>("자격증명 파싱 실패: " + r.error().text());
  return util::ok(std::move(r->oauth));
}

// Every failure here, from a missing file to a parse error, becomes none, so that read_credentials
// can go on to the other file.
std::optional<CredentialsLookup> read_app_credentials(const ClaudeUsageState& st) {
  auto path = oauth_creds_path(st);
  if (!path) return std::nullopt;
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::nullopt;
  std::string text;
  if (!bytes->empty() && bytes->front() == '{') {
    text = std::move(*bytes);  // the plain form of files stored before sealing
  } else {
    if (!st.sealer.open) return std::nullopt;
    // Only the view is shortened, so line ends after the sealed text don't reach open().
    std::string_view sealed(*bytes);
    while (!sealed.empty() && (sealed.back() == '\n' || sealed.back() == '\r')) sealed.remove_suffix(1);
    auto opened = st.sealer.open(sealed);
    if (!opened || !*opened) return std::nullopt;
    text = std::move(**opened);
  }
  auto found = lookup_from(*path, text);
  if (!found) return std::nullopt;
  // One non-empty token is enough to count as signed in; with both empty, the file is treated as
  // absent.
  if (found->creds.access_token.empty() && found->creds.refresh_token.empty()) return std::nullopt;
  return std::move(*found);
}

util::Result<CredentialsLookup> read_credentials(const ClaudeUsageState& st) {
  if (auto own = read_app_credentials(st)) return util::ok(std::move(*own));
  if (!st.home_dir || st.home_dir->empty()) return lookup_err("no home dir");
  auto path = *st.home_dir / ".claude" / ".credentials.json";
  auto text = read_whole_file(path);
  // A missing, unreadable or non-UTF-8 file gives the same sign-in message, whereas a file that
  // reads well but doesn't parse reports the parse failure.
  if (!text || !is_valid_utf8(*text)) return lookup_err("로그인이 필요합니다");
  return lookup_from(path, *text);
}

// Returns nothing, so callers can't see a failure; when serialising or sealing fails, the existing
// file is left untouched. Files are written with mode 0600, for the owner only.
void write_json_file(const ClaudeUsageState& st, const std::filesystem::path& path, const nlohmann::json& value) {
  std::string text;
  try {
    // dump() throws when a string in the value is not valid UTF-8.
    text = value.dump();
  } catch (const std::exception&) {
    return;
  }
  auto own = oauth_creds_path(st);
  // Paths compare by their spelling, so the program's own file is recognised when the path comes
  // from oauth_creds_path, as it does in a lookup.
  if (own && *own == path) {
    if (!st.sealer.seal) return;  // never store the program's own credentials in the clear
    auto sealed = st.sealer.seal(text);
    if (!sealed) return;
    text = std::move(*sealed);
  }
  (void)util::write_file_atomic(path, text, 0600);
}

void save_app_credentials(const ClaudeUsageState& st, const std::string& access_token,
                          const std::optional<std::string>& refresh_token, std::int64_t expires_at) {
  // A missing refresh token is stored as an empty string, because kCredsShape requires the key
  // when the file is read back.
  nlohmann::json value = {{"claudeAiOauth",
                           {{"accessToken", access_token},
                            {"refreshToken", refresh_token.value_or(std::string())},
                            {"expiresAt", expires_at}}}};
  auto path = oauth_creds_path(st);
  if (!path) return;
  // The error code keeps create_directories from throwing; its value is ignored and the write is
  // still attempted.
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  write_json_file(st, *path, value);
}

std::optional<std::string> cached_access_token(std::int64_t now) {
  auto& c = token_cache();
  std::lock_guard lock(c.mu);
  if (!c.token) return std::nullopt;
  // A token counts only with more than five minutes left: at now = 1000000, an expiry of 1300000
  // gives none and 1300001 gives the token. The saturating subtraction keeps extreme expiry values
  // from wrapping.
  if (saturating_sub(c.expires_at, now) > 300000) return c.token;
  return std::nullopt;
}

std::optional<std::string> cached_access_token() { return cached_access_token(now_ms()); }

void store_access_token(std::string token, std::int64_t expires_at) {
  auto& c = token_cache();
  std::lock_guard lock(c.mu);
  c.token = std::move(token);
  c.expires_at = expires_at;
}

void clear_access_token() {
  auto& c = token_cache();
  std::lock_guard lock(c.mu);
  // The old expiry may stay, since readers test the token first.
  c.token.reset();
}

}  // namespace claude_usage
