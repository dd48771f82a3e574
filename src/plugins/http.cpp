#include "plugins/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <climits>
#include <memory>
#include <mutex>
#include <string_view>

#include "json/value.hpp"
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

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_local_name(std::string_view host) {
  return host == "localhost" || (host.size() > 6 && host.ends_with(".local")) || is_local_address(unbracketed(host));
}

// Checks the host of each hop against the allow-list before it is requested, and the address each
// redirect's connection reached once it is up: a redirect to a host on the list through "*" alone
// (not the one the plug-in asked for) must not lead to a local service, whatever its name resolves to.
class HostGuard {
 public:
  explicit HostGuard(const std::optional<std::vector<std::string>>& list) : list_(list) {}

  // Whether `url` may be requested; a redirect's refusal names itself so.
  std::optional<std::string> check(const std::string& url, bool redirect) {
    redirect_ = redirect;
    if (!list_) return std::nullopt;
    auto o = util::curl::origin_of(url);
    const std::string host = o ? text::ascii_lower(o->host) : std::string();
    allowance_ = o ? host_allowance(*list_, host, o->port) : HostAllowance::refused;
    // The host of the plug-in's own URL it asked for by name, on whichever hop.
    if (!redirect) first_host_ = host;
    if (allowance_ == HostAllowance::any && host == first_host_) allowance_ = HostAllowance::named;
    host_ = host;
    if (allowance_ != HostAllowance::refused) return std::nullopt;
    return std::string(redirect ? "redirect refused: " : "") + host + " is not an allowed host";
  }

  void install(CURL* c) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &HostGuard::connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
  }
  const std::string& refused() const { return refused_; }

 private:
  static int connected(void* self, char* ip, char*, int, int) {
    auto* g = static_cast<HostGuard*>(self);
    if (g->list_ && g->redirect_ && g->allowance_ != HostAllowance::named && is_local_address(ip ? ip : "")) {
      g->refused_ = "redirect refused: " + g->host_ + " is a local address";
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  const std::optional<std::vector<std::string>>& list_;
  bool redirect_ = false;
  HostAllowance allowance_ = HostAllowance::any;
  std::string first_host_, host_;
  std::string refused_;
};

}  // namespace

HostAllowance host_allowance(const std::vector<std::string>& list, std::string_view host, long port) {
  const std::string name = text::ascii_lower(host);
  const std::string with_port = name + ":" + std::to_string(port);
  bool any = false;
  for (const std::string& entry : list) {
    const std::string e = text::ascii_lower(entry);
    if (e == name || e == with_port || (e == "local" && is_local_name(name))) return HostAllowance::named;
    any = any || e == "*";
  }
  return any ? HostAllowance::any : HostAllowance::refused;
}

bool is_local_address(std::string_view ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    } else {
      const auto b = v6.to_bytes();
      // Unique local fc00::/7 beside loopback, link-local and the unspecified address.
      return v6.is_loopback() || v6.is_link_local() || v6.is_unspecified() || (b[0] & 0xfe) == 0xfc;
    }
  }
  const auto b = a.to_v4().to_bytes();
  return b[0] == 0 || b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
}

bool is_bounded_json(std::string_view body) {
  // Every item but a container's first follows a comma, and each container opens with a bracket.
  std::size_t items = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if ((c == ',' || c == '[' || c == '{') && ++items > kMaxJsonItems) {
      return false;
    }
  }
  return static_cast<bool>(json::parse(body));
}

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
  HostGuard guard(req.allowed_hosts);
  if (auto refused = guard.check(req.url, false)) return fail("request failed: " + *refused);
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
  guard.install(c);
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
  auto on_redirect = [&](const util::curl::Redirect& r) -> std::optional<std::string> {
    if (auto refused = guard.check(r.url, true)) return refused;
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
    return std::nullopt;
  };
  std::string refused;
  const CURLcode code = util::curl::perform_following(c, req.url, kMaxRedirects, on_redirect, refused);
  if (code != CURLE_OK) {
    if (tr.body.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return fail("read body: the answer is larger than " + std::to_string(util::curl::kMaxBody) + " bytes");
    if (refused.empty()) refused = guard.refused();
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
