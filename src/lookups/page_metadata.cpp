// Page title and icon lookup over libcurl: only the head of the page is read, candidates are tried
// best-first, and only image answers of bounded size are taken as icons.
#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <memory>
#include <mutex>

#include "lookups/lookups.hpp"
#include "util/curl.hpp"
#include "util/encoding.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace lookups {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
// Counted on the body as delivered to the callback; the last chunk is appended whole, so a page
// may run slightly over this.
constexpr std::size_t kHeadLimit = 262144;
constexpr std::size_t kManifestLimit = 1024 * 1024;

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;  // curl's text when code != OK
  std::string final_url;
  std::optional<std::string> content_type;
  std::string body;
  bool stopped = false;  // the body was cut on purpose
};

// What the write callback and the request share. The two flags tell our own aborts apart: a
// stopped page is used as far as it got, a refused answer is dropped.
struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool head_only = false;  // stop at "</head>"
  bool images_only = false;
  bool stopped = false;  // stopped by a limit we set (not an error for the page)
  bool refused = false;  // not an image, or too large
  CURL* curl = nullptr;
};

bool contains_head_end(std::string_view body) {
  if (body.size() < 7) return false;
  static constexpr std::string_view kEnd = "</head>";
  // Compares without regard to ASCII case, so "</HEAD>" ends the head too.
  auto it = std::search(body.begin(), body.end(), kEnd.begin(), kEnd.end(),
                        [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
  return it != body.end();
}

bool image_type(std::string_view mime) {
  if (mime.size() < 6) return false;
  std::string l(mime.substr(0, 6));
  for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return l == "image/";
}

// The Content-Type up to ";" when its bytes are all visible ASCII or tabs.
std::optional<std::string> usable_content_type(const char* ct) {
  if (!ct) return std::nullopt;
  std::string_view v(ct);
  for (char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  // "image/png; charset=x" becomes "image/png"; without a semicolon the whole value stays.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

// Called by libcurl for each chunk of the body. Returning anything but the chunk's length aborts
// the transfer with CURLE_WRITE_ERROR, which is how a finished head or an unwanted answer ends the
// download early.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // An empty body marks the first chunk, when the headers are already in. An answer without a
  // usable type passes, as its type is guessed from the address later; one with an error status
  // passes too, and the caller rejects it by that status.
  if (t->images_only && t->body.empty()) {
    char* ct = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_TYPE, &ct);
    auto mime = usable_content_type(ct);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (mime && !image_type(*mime) && status >= 200 && status <= 299) {
      t->refused = true;
      return 0;
    }
  }
  t->body.append(data, len);
  if (t->head_only) {
    if (t->body.size() >= t->limit || contains_head_end(t->body)) {
      t->stopped = true;
      return 0;
    }
  } else if (t->body.size() > t->limit) {
    t->refused = true;
    return 0;
  }
  return len;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Performs single requests, each on a handle of its own. It keeps a reference to the options,
// which must outlive it.
class Client {
 public:
  explicit Client(const MetadataOptions& o) : options_(o) { util::curl::global_init(); }

  // `kind` selects the limits: the page head, a manifest, or an icon.
  enum class Kind { Page, Manifest, Icon };

  // Runs one transfer to its end on the calling thread. The Result is an error only when no handle
  // could be made; transfer failures are in the answer's code and error, HTTP failures in its
  // status.
  util::Result<Answer> get(const std::string& url, Kind kind, const std::string& referer = {}) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::string("client: cannot create a transfer");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.curl = c;
    t.head_only = kind == Kind::Page;
    t.images_only = kind == Kind::Icon;
    t.limit = kind == Kind::Page ? kHeadLimit : kind == Kind::Manifest ? kManifestLimit : options_.max_icon_bytes;
    if (kind == Kind::Page) t.body.reserve(65536);
    std::unique_ptr<curl_slist, SlistFree> headers;
    if (kind == Kind::Page) {
      curl_slist* h = curl_slist_append(nullptr, "Accept: text/html,application/xhtml+xml");
      h = curl_slist_append(h, "Accept-Language: en-US,en;q=0.9,ko;q=0.8");
      headers.reset(h);
    }
    std::string ua(kUserAgent);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.timeout_ms);
    util::curl::WebTransfer web(c, 5L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    // The callback writes into this local, which stays alive until the perform call has returned.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!referer.empty()) curl_easy_setopt(c, CURLOPT_REFERER, referer.c_str());

    Answer a;
    a.code = curl_easy_perform(c);
    // A write error that we caused ourselves is no failure. The next line turns a refusal back
    // into one, so this order matters: a stopped page ends as OK, a refused icon as an error.
    if ((t.stopped || t.refused) && a.code == CURLE_WRITE_ERROR) a.code = CURLE_OK;
    if (t.refused) a.code = CURLE_FILESIZE_EXCEEDED;  // dropped: not an image, or too large
    // The most specific text comes first: the refusal of the web transfer, then curl's detailed
    // message, then the general text of the code.
    a.error = !web.refused().empty() ? web.refused() : errbuf[0] ? errbuf : curl_easy_strerror(a.code);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    // The address after redirects; relative links of the page are resolved against it.
    a.final_url = eff ? eff : url;
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    // The header text belongs to the handle, so it is copied before the handle is freed.
    a.content_type = usable_content_type(ct);
    a.body = std::move(t.body);
    a.stopped = t.stopped;
    return a;
  }

 private:
  const MetadataOptions& options_;
};

// The icons of a web app manifest, or none when it is missing, failing or not of the expected shape.
std::vector<IconCandidate> manifest_icons(Client& client, const boost::urls::url& manifest_url) {
  auto a = client.get(std::string(manifest_url.buffer()), Client::Kind::Manifest);
  if (!a || a->code != CURLE_OK || a->status < 200 || a->status > 299) return {};
  // With exceptions turned off, broken JSON comes back as a discarded value, tested below.
  nlohmann::json doc = nlohmann::json::parse(a->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto icons = doc.find("icons");
  if (icons == doc.end() || icons->is_null()) return {};
  if (!icons->is_array()) return {};
  std::vector<IconCandidate> out;
  for (const auto& icon : *icons) {
    // One entry of the wrong shape voids the whole list, whereas an address that merely does not
    // resolve skips just that entry.
    if (!icon.is_object()) return {};
    auto src = icon.find("src");
    if (src == icon.end() || !src->is_string()) return {};
    auto sizes = icon.find("sizes");
    if (sizes != icon.end() && !sizes->is_null() && !sizes->is_string()) return {};
    auto resolved = resolve_url(manifest_url, src->get<std::string>());
    if (!resolved) continue;
    std::uint32_t size = sizes != icon.end() && sizes->is_string() ? parse_icon_sizes(sizes->get<std::string>()) : 0;
    // Assumed for an entry without usable sizes; a PNG then scores 192 * 10 = 1920, ahead of a
    // page's unsized apple-touch-icon at 1800.
    if (size == 0) size = 192;
    std::uint32_t score = size * icon_format_rank(resolved->buffer());
    out.push_back({std::move(*resolved), score});
  }
  return out;
}

}  // namespace

// Loads the page, gathers candidates from it and its manifest, then downloads them in turn until
// one is an image. Only the page itself can cause an error; a failing manifest or icon just leaves
// fewer choices, and the result may lack a title, an icon or both.
util::Result<PageMetadata> fetch_page_metadata_blocking(std::string_view url_in, const MetadataOptions& options) {
  std::string_view trimmed = util::trim_white_space(url_in);
  if (trimmed.empty()) return std::string("empty url");
  std::string url =
      trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "https://" + std::string(trimmed);

  Client client(options);
  auto page = client.get(url, Client::Kind::Page);
  if (!page) return page.error();
  if (page->code != CURLE_OK) {
    // An error after the status line arrived is a failed read of the body.
    if (page->status >= 200 && page->status <= 299 && !page->body.empty()) return "read: " + page->error;
    return "request: " + page->error;
  }
  if (page->status < 200 || page->status > 299) return fmt::format("http {}", page->status);

  auto base = boost::urls::parse_uri(page->final_url);
  if (!base) return "request: unusable address " + page->final_url;
  boost::urls::url page_url(*base);
  // The title ends up in JSON, whose serialiser throws on invalid UTF-8 by default.
  std::string text = util::lossy_utf8(page->body);

  PageMetadata out;
  out.title = extract_site_name(text);
  std::vector<IconCandidate> candidates = discover_page_icons(text, page_url, options.favicon_service);
  if (auto manifest = find_manifest_link(text, page_url)) {
    auto extra = manifest_icons(client, *manifest);
    if (!extra.empty()) {
      candidates.insert(candidates.end(), extra.begin(), extra.end());
      // The manifest's icons were appended at the end, so the joint list must be ordered again
      // before it is tried best first.
      sort_and_dedup_candidates(candidates);
    }
  }
  std::string referer(page_url.buffer());
  for (const IconCandidate& c : candidates) {
    std::string u(c.url.buffer());
    auto a = client.get(u, Client::Kind::Icon, referer);
    if (!a || a->code != CURLE_OK || a->status < 200 || a->status > 299 || a->body.empty()) continue;
    // The server's type goes before the guess from the address, which serves only when no usable
    // header came.
    std::string mime = a->content_type ? *a->content_type : std::string(guess_image_mime(u));
    if (!image_type(mime)) continue;
    out.icon = "data:" + mime + ";base64," + util::to_base64(a->body);
    break;
  }
  return out;
}

boost::asio::awaitable<util::Result<PageMetadata>> fetch_page_metadata(boost::asio::thread_pool& pool, std::string url,
                                                                       MetadataOptions options) {
  // The job owns its address and options, so the views and references used on the pool thread stay
  // valid while it runs.
  auto job = [url = std::move(url), options = std::move(options)] {
    return fetch_page_metadata_blocking(url, options);
  };
  auto op = util::spawn_blocking(pool, std::move(job));
  co_return co_await std::move(op);
}

nlohmann::ordered_json page_metadata_json(const PageMetadata& m) {
  nlohmann::ordered_json j;
  // Both keys are written in each case, with null for a missing value.
  j["title"] = m.title ? nlohmann::ordered_json(*m.title) : nlohmann::ordered_json(nullptr);
  j["icon"] = m.icon ? nlohmann::ordered_json(*m.icon) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace lookups
