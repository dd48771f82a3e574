// libcurl as every outgoing request of the program uses it: set up once per process, http and https
// only (on redirects too, and never from https down to http, even after starting on http), redirects
// followed up to a limit, TLS always verified, answers bounded in size and time.
#pragma once
#include <curl/curl.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace util::curl {

// The largest answer body a request keeps, and the longest total time-out a caller may ask for.
inline constexpr std::size_t kMaxBody = 16u << 20;
inline constexpr long kMaxTimeoutMs = 120'000;

inline void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
  std::string scheme, host;
  long port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Scheme (lower-case), host and port (the scheme's default when none is written) of an absolute
// URL; none when it does not parse.
inline std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = Origin{scheme, host, std::strtol(port, nullptr, 10)};
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// Whether a redirect from `from` to `to` may be followed: http or https only, never from https to
// http (a TLS answer must not hand the request to a plain-text host).
inline bool may_redirect(const std::string& from, const std::string& to) {
  auto a = origin_of(from), b = origin_of(to);
  if (!a || !b) return false;
  if (b->scheme != "http" && b->scheme != "https") return false;
  return !(a->scheme == "https" && b->scheme == "http");
}

inline std::string refusal(const std::string& from, const std::string& to) {
  return "redirect refused: " + from.substr(0, from.find(':')) + " to " + to.substr(0, to.find(':'));
}

// A transfer whose redirects libcurl follows itself, checked hop by hop: before each request goes out
// its URL must be one `may_redirect` allows from the previous hop's, so a request that starts on http
// cannot come back down to http once a hop took it to https. Stays where it is built (libcurl keeps
// its address) for the whole transfer.
class WebTransfer {
 public:
  WebTransfer(CURL* c, long max_redirects) : curl_(c) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &WebTransfer::before_request);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
  }
  WebTransfer(const WebTransfer&) = delete;
  WebTransfer& operator=(const WebTransfer&) = delete;

  // The text of a hop refused before its request was sent; empty when none was.
  const std::string& refused() const { return refused_; }

 private:
  // Runs once the connection of a hop is up, before anything of its request is sent.
  static int before_request(void* self, char*, char*, int, int) {
    auto* t = static_cast<WebTransfer*>(self);
    char* now = nullptr;
    curl_easy_getinfo(t->curl_, CURLINFO_EFFECTIVE_URL, &now);
    std::string url = now ? now : "";
    if (t->previous_ && !may_redirect(*t->previous_, url)) {
      t->refused_ = refusal(*t->previous_, url);
      return CURL_PREREQFUNC_ABORT;
    }
    t->previous_ = std::move(url);
    return CURL_PREREQFUNC_OK;
  }

  CURL* curl_;
  std::optional<std::string> previous_;  // the URL of the last request sent
  std::string refused_;
};

// A body collected up to a limit; `add` refuses (and the write callback then aborts the transfer)
// once the limit would be passed.
struct BoundedBody {
  std::string data;
  std::size_t limit = kMaxBody;
  bool too_large = false;
  bool add(const char* p, std::size_t n) {
    if (data.size() + n > limit) {
      too_large = true;
      return false;
    }
    data.append(p, n);
    return true;
  }
  // For CURLOPT_WRITEFUNCTION with this object as CURLOPT_WRITEDATA.
  static std::size_t write(char* p, std::size_t size, std::size_t n, void* self) {
    return static_cast<BoundedBody*>(self)->add(p, size * n) ? size * n : 0;
  }
};

// Also tells libcurl the limit, so an announced larger body fails before it is read.
inline void limit_body(CURL* c, std::size_t limit = kMaxBody) {
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
}

// A redirect about to be followed by `perform_following`.
struct Redirect {
  long status = 0;
  std::string url;             // absolute
  bool leaves_origin = false;  // scheme, host or port differ from the first request's
};

// Performs the transfer of `url` and follows up to `max_redirects` redirects itself, so that each
// hop is checked (`may_redirect`) and `on_redirect` can change the request before it (headers meant
// for the first origin, the method after a 303) or refuse it with a text. `error` receives the text
// of a refused hop.
inline CURLcode perform_following(CURL* c, std::string url, long max_redirects,
                                  const std::function<std::optional<std::string>(const Redirect&)>& on_redirect,
                                  std::string& error) {
  const auto first = origin_of(url);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  for (long hops = 0;; ++hops) {
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return rc;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || !next) return CURLE_OK;
    if (hops == max_redirects) {
      error = "Maximum (" + std::to_string(max_redirects) + ") redirects followed";
      return CURLE_TOO_MANY_REDIRECTS;
    }
    std::string target = next;
    if (!may_redirect(url, target)) {
      error = refusal(url, target);
      return CURLE_UNSUPPORTED_PROTOCOL;
    }
    Redirect r{status, target, origin_of(target) != first};
    if (auto refused = on_redirect(r)) {
      error = std::move(*refused);
      return CURLE_UNSUPPORTED_PROTOCOL;
    }
    url = std::move(target);
    curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  }
}

}  // namespace util::curl
