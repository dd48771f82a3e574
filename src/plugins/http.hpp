// The one HTTP service offered to plug-ins: a request with its method, URL, headers, body and total
// time-out, answered with the final response's status, headers and body (parsed as JSON when it is
// exactly one JSON value). Each call uses a fresh libcurl transfer: http and https only, also on
// redirects (at most 5, never from https to http; the plug-in's headers are not sent on once a
// redirect leaves the first origin), TLS verification always on, answers of at most 16 MiB, a
// time-out of at most 120 s. With the manifest's allow-list of hosts, every hop must be on it, and a
// redirect reaches a local address only where the list names its host. Blocking: run it on a
// blocking thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // The manifest's "httpHosts"; none: no host is checked.
  std::optional<std::vector<std::string>> allowed_hosts;
};

// How an allow-list of hosts ("*", "host", "host:port", "local") lets a host in: not at all, only
// through "*", or by naming it (its name, its name and port, or "local" for a local host).
enum class HostAllowance { refused, any, named };
HostAllowance host_allowance(const std::vector<std::string>& list, std::string_view host, long port);

// Loopback, private, link-local, carrier-grade NAT and unspecified addresses, IPv4 and IPv6 (and IPv4
// inside IPv6); false for what is no address.
bool is_local_address(std::string_view ip);

struct HttpResponse {
  std::uint16_t status = 0;
  // Lower-case names, values of visible ASCII and tabs only; a later value of a name wins.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the body as text, invalid UTF-8 replaced by U+FFFD
};

// An answer body is handed on as parsed JSON only while it holds at most this many opening brackets
// and commas outside its strings (so at most as many array elements and object members): what a tree
// of it costs, here and in the page, stays bounded by that rather than by 16 MiB of "[{},{},…]". A
// larger one is handed on as text.
inline constexpr std::size_t kMaxJsonItems = 1'000'000;

// Whether `body` is exactly one JSON value (white space around it allowed) within kMaxJsonItems;
// counted before anything is parsed.
bool is_bounded_json(std::string_view body);

// libcurl's (and its TLS library's) process-wide set-up; idempotent. Threads that run requests should be
// created after it, so that they end before the TLS library's exit handler frees their per-thread state.
void http_global_init();

// Errors: "unsupported method: {M}", "client build: {e}", "request failed: {e}" (also "request failed:
// {host} is not an allowed host", "request failed: redirect refused: {host} is not an allowed host",
// "request failed: redirect refused: {host} is a local address"), "read body: {e}".
util::Result<HttpResponse> http_request(const HttpRequest& req);

}  // namespace plugins
