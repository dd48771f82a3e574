// Reading a web page's head without an HTML parser: the site name, scored icon candidates and the web
// app manifest link, found by case-insensitive substring search and one fixed attribute rule.
#pragma once
#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lookups {

struct IconCandidate {
  boost::urls::url url;  // absolute and normalised; its text is used for comparisons
  std::uint32_t score = 0;
};

// The public favicon lookup service; "?domain={host}&sz=256" is appended.
inline constexpr std::string_view kFaviconService = "https://www.google.com/s2/favicons";

std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name);
std::string decode_html_entities(std::string_view text);
std::optional<std::string> find_meta_content(std::string_view page, std::string_view attribute, std::string_view value);
std::optional<std::string> extract_site_name(std::string_view page);
std::uint32_t parse_icon_sizes(std::string_view sizes);
std::uint32_t icon_format_rank(std::string_view url);
std::string_view guess_image_mime(std::string_view url);
std::vector<IconCandidate> discover_page_icons(std::string_view page, const boost::urls::url& page_url,
                                               std::string_view favicon_service = kFaviconService);
std::optional<boost::urls::url> find_manifest_link(std::string_view page, const boost::urls::url& page_url);
void sort_and_dedup_candidates(std::vector<IconCandidate>& candidates);

// `ref` resolved against `base` and normalised, or none when either does not parse.
std::optional<boost::urls::url> resolve_url(const boost::urls::url& base, std::string_view ref);

}  // namespace lookups
