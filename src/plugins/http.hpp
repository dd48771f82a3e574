// The one HTTP service offered to plug-ins: a request with its method, URL, headers, body and total
// time-out, answered with the final response's status, headers and body (parsed as JSON when it is
// exactly one JSON value). Each call uses a fresh libcurl transfer: http and https only, also on
// redirects (at most 5, never from https to http; the plug-in's headers are not sent on once a
// redirect leaves the first origin), TLS verification always on, answers of at most 16 MiB, a
// time-out of at most 120 s. Blocking: run it on a blocking thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace plugins {

inline constexpr std::uint64_t kDefaultHttpTimeoutMs = 30'000;
inline constexpr long kMaxRedirects = 5;

struct HttpBody {
  enum class Kind { none, raw, json };
  Kind kind = Kind::none;
  std::string text;  // raw bytes, or compact JSON text
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // appended in this order
  HttpBody body;
  std::optional<std::uint64_t> timeout_ms;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // Lower-case names, values of visible ASCII and tabs only; a later value of a name wins.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the body as text, invalid UTF-8 replaced by U+FFFD
};

// libcurl's (and its TLS library's) process-wide set-up; idempotent. Threads that run requests should be
// created after it, so that they end before the TLS library's exit handler frees their per-thread state.
void http_global_init();

// Errors: "unsupported method: {M}", "client build: {e}", "request failed: {e}", "read body: {e}".
util::Result<HttpResponse> http_request(const HttpRequest& req);

}  // namespace plugins
