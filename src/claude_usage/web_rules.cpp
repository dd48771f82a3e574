/*
 * Decides whether a URL belongs to the service and reads what its page reports. is_service_url is
 * the gate: is_signed_in_url and fragment_report both ask it first, so a foreign page is neither
 * signed in nor heard. The functions keep no state and turn a URL that does not parse into false,
 * none or a placeholder text.
 */
#include "claude_usage/web_rules.hpp"

#include <boost/url/parse.hpp>

#include "claude_usage/common.hpp"

namespace claude_usage {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  std::string host = lower(u->encoded_host().decode());
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_service_url(std::string_view url, std::string_view web_host) {
  auto u = boost::urls::parse_uri(url);
  if (!u || lower(u->scheme()) != "https") return false;
  auto host = url_host(url);
  if (!host || web_host.empty()) return false;
  std::string want = lower(web_host);
  if (*host == want) return true;
  // Needs a dot right before the suffix: for "b.test", "a.b.test" has it at index 8 - 6 - 1 = 1
  // and passes, while "xab.test" has "a" there and fails.
  return host->size() > want.size() + 1 && host->compare(host->size() - want.size(), want.size(), want) == 0 &&
         (*host)[host->size() - want.size() - 1] == '.';
}

bool is_signed_in_url(std::string_view url, std::string_view web_host) {
  return is_service_url(url, web_host) && url.find("/login") == std::string_view::npos;
}

std::string loggable_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "<unparsed url>";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  out += std::string(u->encoded_path());
  return out;
}

std::optional<std::string> fragment_report(std::string_view url, std::string_view web_host) {
  if (!is_service_url(url, web_host)) return std::nullopt;
  auto frag = url_fragment(url);
  if (!frag || !(frag->rfind(kDataMarker, 0) == 0 || frag->rfind(kErrMarker, 0) == 0)) return std::nullopt;
  auto decoded = percent_decode_utf8(*frag);
  // Broken UTF-8 still counts as a report, so poll_report stops on it.
  return decoded ? *decoded : std::string();
}

}  // namespace claude_usage

#include "claude_usage/state.hpp"

namespace claude_usage {
std::string web_host(const Endpoints& endpoints) { return url_host(endpoints.web_origin).value_or(std::string()); }
}  // namespace claude_usage
