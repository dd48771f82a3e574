// What the relay takes from a WebSocket upgrade request: the Discord application id and the relay's
// key from the query, and whether the page that opened the connection may use the relay.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugins {

// The value of the first "name=value" piece of `query` (no leading "?") whose name is `key`, exactly
// as written (no percent-decoding); pieces without "=" are skipped.
std::optional<std::string_view> query_param(std::string_view query, std::string_view key);

}  // namespace plugins

namespace discord {

// client_id from a request target ("/path?query"); absent without a query or without the key.
std::optional<std::string> capture_client_id(std::string_view target);

// True when the query of the request target holds the relay's key, compared in constant time.
bool key_presented(std::string_view target, std::string_view key);

// True when there is no Origin header (a native client) or it is one of `allowed`.
bool origin_allowed(const std::optional<std::string_view>& origin, const std::vector<std::string>& allowed);

}  // namespace discord
