/*
 * Runs one HTTP transfer with libcurl and returns its status, headers and body, or an error text.
 * http_send moves the request into a job on the blocking pool and awaits it, so the awaiting
 * thread stays free; the job calls http_send_blocking, which makes a new handle for each request.
 * During the transfer on_header collects the headers that HttpResponse::header searches later.
 * Callers judge the status themselves.
 */
#include "claude_usage/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/curl.hpp"
#include "util/runtime.hpp"

namespace claude_usage {

namespace {

using Res = util::Result<HttpResponse>;

// Keeps the headers of the last answer only (a redirect starts a new block with its status line).
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  // libcurl calls this for each header line, without a terminating zero. Returning anything but
  // the given size aborts the transfer, so skipped lines return it too.
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    out->clear();
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is dropped here.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  out->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Folds only A to Z, so the result doesn't depend on the locale.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

util::Result<HttpResponse> http_send_blocking(const HttpRequest& request) {
  util::curl::global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return util::err<HttpResponse>("client build failed");
  CURL* c = curl.get();
  HttpResponse out;
  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so the temporary string may go at once.
  for (const auto& [k, v] : request.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No "Expect: 100-continue" pause before a body.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  // Starts empty, so that after a failure an unwritten buffer can be told apart and the general
  // text for the code used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  util::curl::WebTransfer web(c, 10L);
  util::curl::limit_body(c);
  // Keeps libcurl from using signals for time-outs, which would be unsafe on pool threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  util::curl::BoundedBody body;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &util::curl::BoundedBody::write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& b = request.body ? *request.body : std::string();
    // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once; without
    // it libcurl would stop at the first zero byte. A missing body is sent with length 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // A refusal and an oversized body are tested before the general result code, so that the caller
  // gets their specific text and not libcurl's.
  if (!web.refused().empty()) return util::err<HttpResponse>(web.refused());
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return util::err<HttpResponse>("the answer is larger than " + std::to_string(body.limit) + " bytes");
  out.body = std::move(body.data);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return util::err<HttpResponse>(std::move(text));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return util::ok(std::move(out));
}

boost::asio::awaitable<util::Result<HttpResponse>> http_send(boost::asio::thread_pool& pool, HttpRequest request) {
  auto job = [request = std::move(request)] { return http_send_blocking(request); };
  auto op = util::spawn_blocking(pool, std::move(job));
  co_return co_await std::move(op);
}

}  // namespace claude_usage
