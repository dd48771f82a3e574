#include "plugins/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string_view>

#include "plugins/text.hpp"
#include "util/curl.hpp"

namespace plugins {

namespace {

util::Result<HttpResponse> fail(std::string text) { return util::err<HttpResponse>(std::move(text)); }

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The response heads as they arrive: one block per response (redirects and 1xx included).
struct Transfer {
  long status = 0;
  bool head_done = false;
  bool has_location = false;
  std::vector<std::pair<std::string, std::string>> headers;
  util::curl::BoundedBody body;

  // Whether the head of the response that ends the request has been read completely.
  bool final_head_read() const {
    if (!head_done || status < 200) return false;
    return !(status >= 300 && status < 400 && has_location);
  }
};

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line = trim(std::string_view(data, len));
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    t->head_done = false;
    t->has_location = false;
    auto sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line.empty()) {
    t->head_done = true;
  } else if (!t->head_done) {  // lines after the head are trailers: not part of the answer
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = text::to_lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "location") t->has_location = true;
    bool visible = true;
    for (unsigned char c : value) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (!visible) return len;
    for (auto& [k, v] : t->headers)
      if (k == name) {
        v = std::string(value);
        return len;
      }
    t->headers.emplace_back(std::move(name), std::string(value));
  }
  return len;
}

bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses what would break the request's framing (a header name that is no token, a value with
// a line break or another control character) instead of letting it reach the wire.
std::optional<std::string> check_header(const std::string& name, const std::string& value) {
  if (name.empty()) return "invalid HTTP header name: \"\"";
  for (unsigned char c : name)
    if (!token_char(c)) return "invalid HTTP header name: \"" + text::lossy_utf8(name) + "\"";
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "invalid HTTP header value for \"" + name + "\"";
  return std::nullopt;
}

bool has_header(const HttpRequest& req, std::string_view lower_name) {
  for (const auto& [k, v] : req.headers)
    if (text::to_lower(k) == lower_name) return true;
  return false;
}

enum class Method { get, post, put, del, head, patch };

std::optional<Method> method_of(std::string_view m) {
  static constexpr std::pair<std::string_view, Method> kTable[] = {
      {"GET", Method::get},    {"POST", Method::post}, {"PUT", Method::put},
      {"DELETE", Method::del}, {"HEAD", Method::head}, {"PATCH", Method::patch},
  };
  for (auto [name, method] : kTable)
    if (name == m) return method;
  return std::nullopt;
}

}  // namespace

void http_global_init() { util::curl::global_init(); }

util::Result<HttpResponse> http_request(const HttpRequest& req) {
  const std::string upper = text::to_upper(req.method);
  http_global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("client build: cannot create a transfer");
  auto method = method_of(upper);
  if (!method) return fail("unsupported method: " + upper);
  CURL* c = curl.get();

  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return fail("client build: cannot create a URL handle");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK)
    return fail("request failed: invalid URL: " + std::string(curl_url_strerror(uc)));

  for (const auto& [name, value] : req.headers)
    if (auto bad = check_header(name, value)) return fail("request failed: " + *bad);
  // A HEAD request carries no body.
  const bool has_body = req.body.kind != HttpBody::Kind::none && *method != Method::head;
  // The header lines: the plug-in's own only while the request stays on its first origin (an API
  // key must not travel to whatever host a redirect names), and the body's type while there is one.
  auto header_list = [&req](bool own, bool body, bool post) {
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add = [&headers](const std::string& line) {
      curl_slist* h = curl_slist_append(headers.get(), line.c_str());
      if (h) {
        (void)headers.release();
        headers.reset(h);
      }
    };
    if (own)
      for (const auto& [name, value] : req.headers)
        // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
        add(value.empty() ? name + ";" : name + ": " + value);
    // libcurl would label any posted data as a form; only a JSON body gets a type of its own.
    if ((body || post) && !(own && has_header(req, "content-type")))
      add(req.body.kind == HttpBody::Kind::json && body ? "Content-Type: application/json" : "Content-Type:");
    if (!(own && has_header(req, "expect"))) add("Expect:");
    return headers;
  };
  auto headers = header_list(true, has_body, *method == Method::post);

  const std::uint64_t t =
      std::min<std::uint64_t>(req.timeout_ms.value_or(kDefaultHttpTimeoutMs), util::curl::kMaxTimeoutMs);
  // libcurl reads 0 as "no time-out"; a zero time-out expires at once instead.
  const long timeout = t == 0 ? 1L : static_cast<long>(t);

  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer tr;
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
  util::curl::limit_body(c);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &tr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, util::curl::BoundedBody::write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &tr.body);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  switch (*method) {
    case Method::get:
      // Posted data would turn the request into a POST: a GET with a body names its method.
      if (has_body)
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
      else
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case Method::head:
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      break;
    case Method::post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      break;
    case Method::put:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::del:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::patch:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
  }
  if (has_body || *method == Method::post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.text.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.text.data());
  }

  bool own_headers = true, body = has_body, post = *method == Method::post;
  auto on_redirect = [&](const util::curl::Redirect& r) {
    tr.body.data.clear();
    // As browsers do: 303 turns any method but HEAD into GET, 301 and 302 turn POST into GET.
    if ((r.status == 303 && *method != Method::head) || ((r.status == 301 || r.status == 302) && post)) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      body = post = false;
    }
    own_headers = own_headers && !r.leaves_origin;
    headers = header_list(own_headers, body, post);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  };
  std::string refused;
  const CURLcode code = util::curl::perform_following(c, req.url, kMaxRedirects, on_redirect, refused);
  if (code != CURLE_OK) {
    if (tr.body.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return fail("read body: the answer is larger than " + std::to_string(util::curl::kMaxBody) + " bytes");
    std::string e = !refused.empty() ? refused : errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(code);
    return fail((tr.final_head_read() ? "read body: " : "request failed: ") + e);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse out;
  out.status = static_cast<std::uint16_t>(status);
  out.headers = std::move(tr.headers);
  out.body = text::lossy_utf8(tr.body.data);
  return out;
}

}  // namespace plugins
