// URL rules of the service's web pages: a URL belongs to the service only when it is https and its
// parsed host is the web site's host or ends with "." and that host; sign-in detection, page-load
// handling and fragment reports all go through these. Logged URLs keep only origin and path.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace claude_usage {

inline constexpr std::string_view kDataMarker = "VORPANE_DATA:";
inline constexpr std::string_view kErrMarker = "VORPANE_ERR:";

// The lower-case host of an absolute URL, or none when it does not parse.
std::optional<std::string> url_host(std::string_view url);
bool is_service_url(std::string_view url, std::string_view web_host);
// On the service and no longer a login page ("/login" nowhere in the URL, query included).
bool is_signed_in_url(std::string_view url, std::string_view web_host);
// "scheme://host[:port]/path" without query, fragment or user information.
std::string loggable_url(std::string_view url);
// A report written into the fragment of a service page: the whole fragment percent-decoded when it
// starts with a marker ("" when the decoding is not UTF-8), else none.
std::optional<std::string> fragment_report(std::string_view url, std::string_view web_host);

}  // namespace claude_usage

namespace claude_usage {
struct Endpoints;
// The host of the configured web site ("" when it does not parse).
std::string web_host(const Endpoints& endpoints);
}  // namespace claude_usage
