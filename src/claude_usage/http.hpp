// The meters' HTTP client over libcurl: http and https only (redirects too), TLS verification on,
// one total time-out per request. Transfers run on the blocking pool and are awaited.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace claude_usage {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{15000};
};

struct HttpResponse {
  HttpResponse() = default;  // not an aggregate, so a Result tells it from an error text
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last answer, names as sent
  std::string body;
  // The first header of that name (case-insensitive), as raw bytes.
  std::optional<std::string> header(std::string_view name) const;
};

// Blocking; the error is the transfer's text (nothing sent, no answer, time-out).
util::Result<HttpResponse> http_send_blocking(const HttpRequest& request);
boost::asio::awaitable<util::Result<HttpResponse>> http_send(boost::asio::thread_pool& pool, HttpRequest request);

}  // namespace claude_usage
