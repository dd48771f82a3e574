/*
 * Finds a page's name, its icon candidates and its manifest link by plain text search. The
 * searches run on a lower-cased copy, and the offsets found there cut the pieces out of the
 * original text, so both must have the same length. Link and meta tags go through one tag walker,
 * whose callback returns true to go on and false to stop. Icon links are resolved against the
 * page's address, scored as size times format rank, and sorted best first.
 */
#include "lookups/page_head.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

namespace lookups {

namespace {

std::string lower(std::string_view s) { return util::text::ascii_lower(s); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of white space and yields no empty words. The results are views into the
// argument, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Unsigned 32-bit number, one "+" allowed in front.
std::optional<std::uint32_t> parse_u32(std::string_view s, int base = 10) {
  // from_chars accepts no plus sign itself, so one is removed here; a second one still fails.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be a number that fits: "32px" and "4294967296" both give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the text between "&" and ";". Both "#65" and "#x41" give "A"; an unknown name gives none,
// and the caller then keeps the text as it stands.
std::optional<std::string> decode_entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "#39" || name == "apos") return "'";
  // A plain space, so that the caller's white space folding applies to it.
  if (name == "nbsp") return " ";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::optional<std::uint32_t> cp =
      (name[1] == 'x' || name[1] == 'X') ? parse_u32(name.substr(2), 16) : parse_u32(name.substr(1));
  // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
  if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
  std::string out;
  util::append_utf8(out, *cp);
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// as one.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Calls f(tag_text) for each `<{name}` tag; the text runs up to, not including, the next ">".
template <class F>
void for_each_tag(std::string_view page, std::string_view lowered, std::string_view open, F f) {
  std::size_t pos = 0;
  for (;;) {
    // The lowered copy is searched, so the tag to open with must be given in lower case.
    std::size_t start = lowered.find(open, pos);
    if (start == std::string_view::npos) return;
    std::size_t end = lowered.find('>', start);
    // A last tag without ">" is dropped, as happens when the page was cut inside it.
    if (end == std::string_view::npos) return;
    pos = end + 1;
    if (!f(page.substr(start, end - start), lowered.substr(start, end - start))) return;
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<boost::urls::url> resolve_url(const boost::urls::url& base, std::string_view ref) {
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(base, *r, out)) return std::nullopt;
  // Candidates are compared by their text, so different spellings of one address must be made
  // alike first.
  out.normalize();
  return out;
}

// The first "name=" in the tag decides, and a quote must follow it directly: href='/a.png' gives
// "/a.png", while href=/a.png and href = "/a.png" give none.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name) {
  std::string l = lower(tag);
  std::string needle = lower(name) + "=";
  std::size_t at = l.find(needle);
  if (at == std::string::npos) return std::nullopt;
  std::size_t q = at + needle.size();
  if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
  // Only the same kind of quote closes the value, so content="Bob's" keeps its apostrophe.
  std::size_t close = tag.find(tag[q], q + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(q + 1, close - q - 1));
}

std::string decode_html_entities(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      std::size_t semi = text.find(';', i + 1);
      if (semi != std::string_view::npos) {
        // When the text up to the semicolon is no known entity, just the "&" is copied and
        // scanning goes on behind it. Decoded output is not scanned again, so "&amp;lt;" becomes
        // "&lt;" and not "<".
        if (auto d = decode_entity(text.substr(i + 1, semi - i - 1))) {
          out += *d;
          i = semi + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  std::string joined;
  // Rejoining the words folds each run of white space, line breaks included, into one space and
  // trims both ends.
  for (std::string_view w : words(out)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return joined;
}

std::optional<std::string> find_meta_content(std::string_view page, std::string_view attribute,
                                             std::string_view value) {
  std::string lp = lower(page);
  std::string a = lower(attribute), v = lower(value);
  // The attribute must be written with quotes, of either kind, and without spaces around "=".
  std::string dq = a + "=\"" + v + "\"", sq = a + "='" + v + "'";
  std::optional<std::string> found;
  for_each_tag(page, lp, "<meta", [&](std::string_view tag, std::string_view ltag) {
    if (ltag.find(dq) == std::string_view::npos && ltag.find(sq) == std::string_view::npos) return true;
    auto content = tag_attribute(tag, "content");
    if (!content) return true;
    std::string decoded = decode_html_entities(trim(*content));
    // A tag with missing or blank content does not end the search; a later one may still supply
    // the text.
    if (decoded.empty()) return true;
    found = std::move(decoded);
    return false;
  });
  return found;
}

// Picks the shortest of up to five texts, since page titles tend to carry more than the name: from
// "Shop" and "Shop - Home" it takes "Shop". On equal length the earlier source wins, because the
// comparison is strict.
std::optional<std::string> extract_site_name(std::string_view page) {
  std::vector<std::optional<std::string>> sources = {
      find_meta_content(page, "name", "apple-mobile-web-app-title"),
      find_meta_content(page, "name", "application-name"),
      find_meta_content(page, "property", "og:site_name"),
      find_meta_content(page, "property", "og:title"),
  };
  std::string lp = lower(page);
  std::optional<std::string> title;
  if (std::size_t t = lp.find("<title"); t != std::string::npos) {
    if (std::size_t gt = lp.find('>', t); gt != std::string::npos) {
      if (std::size_t end = lp.find("</title>", gt); end != std::string::npos) {
        std::string d = decode_html_entities(trim(page.substr(gt + 1, end - gt - 1)));
        if (!d.empty()) title = std::move(d);
      }
    }
  }
  sources.push_back(std::move(title));
  std::optional<std::string> best;
  for (auto& s : sources)
    if (s && !s->empty() && (!best || char_count(*s) < char_count(*best))) best = std::move(s);
  return best;
}

// The largest edge named in a sizes attribute: "16x16 48x32" gives 48. Malformed words are
// skipped, and 0 means no usable size, for which callers put in their own default.
std::uint32_t parse_icon_sizes(std::string_view sizes) {
  if (sizes.size() == 3 && lower(sizes) == "any") return 1024;
  if (sizes.empty()) return 0;
  std::uint32_t best = 0;
  for (std::string_view token : words(sizes)) {
    std::size_t x1 = token.find_first_of("xX");
    if (x1 == std::string_view::npos) continue;
    std::size_t x2 = token.find_first_of("xX", x1 + 1);
    auto w = parse_u32(token.substr(0, x1));
    // The height ends at a second "x" if there is one, so "32x32x2" still reads as 32 by 32.
    auto h = parse_u32(token.substr(x1 + 1, x2 == std::string_view::npos ? std::string_view::npos : x2 - x1 - 1));
    if (!w || !h) continue;
    best = std::max({best, *w, *h});
  }
  return best;
}

namespace {
struct Format {
  std::string_view ending;
  std::uint32_t rank;
  std::string_view mime;
};
constexpr Format kFormats[] = {
    {".svg", 20, "image/svg+xml"}, {".png", 10, "image/png"}, {".webp", 9, "image/webp"},  {".jpg", 8, "image/jpeg"},
    {".jpeg", 8, "image/jpeg"},    {".gif", 7, "image/gif"},  {".ico", 3, "image/x-icon"},
};
const Format* format_of(std::string_view url) {
  // The query is cut off before the ending is compared, so "/a.png?v=2" counts as PNG.
  std::string l = lower(url.substr(0, url.find('?')));
  if (l.size() < 4) return nullptr;
  for (const Format& f : kFormats)
    if (ends_with(l, f.ending)) return &f;
  return nullptr;
}
}  // namespace

std::uint32_t icon_format_rank(std::string_view url) {
  const Format* f = format_of(url);
  // An unknown ending ranks like GIF, above ".ico" and below the other formats.
  return f ? f->rank : 7;
}

std::string_view guess_image_mime(std::string_view url) {
  const Format* f = format_of(url);
  return f ? f->mime : "image/x-icon";
}

std::vector<IconCandidate> discover_page_icons(std::string_view page, const boost::urls::url& page_url,
                                               std::string_view favicon_service) {
  std::vector<IconCandidate> out;
  std::string lp = lower(page);
  for_each_tag(page, lp, "<link", [&](std::string_view tag, std::string_view) {
    std::string rel = lower(tag_attribute(tag, "rel").value_or(""));
    auto rel_words = words(rel);
    // "icon" alone must be a whole word, which keeps out "mask-icon".
    bool icon = rel.find("apple-touch-icon") != std::string::npos || rel.find("fluid-icon") != std::string::npos ||
                rel.find("shortcut icon") != std::string::npos ||
                std::find(rel_words.begin(), rel_words.end(), "icon") != rel_words.end();
    if (!icon) return true;
    auto href = tag_attribute(tag, "href");
    if (!href || href->empty()) return true;
    auto resolved = resolve_url(page_url, *href);
    if (!resolved) return true;
    std::uint32_t size = parse_icon_sizes(tag_attribute(tag, "sizes").value_or(""));
    // Sizes assumed when the tag names none. An apple-touch-icon in PNG then scores 180 * 10 =
    // 1800, a plain PNG icon 32 * 10 = 320.
    if (size == 0)
      size = rel.find("apple-touch-icon") != std::string::npos ? 180
             : rel.find("fluid-icon") != std::string::npos     ? 512
                                                               : 32;
    std::uint32_t score = size * icon_format_rank(resolved->buffer());
    out.push_back({std::move(*resolved), score});
    return true;
  });
  // 96 is what a 32 pixel ".ico" link would score (32 * 3).
  if (auto root = resolve_url(page_url, "/favicon.ico")) out.push_back({std::move(*root), 96});
  if (page_url.has_authority() && !page_url.host().empty()) {
    std::string lookup = std::string(favicon_service) + "?domain=" + std::string(page_url.encoded_host()) + "&sz=256";
    // With 1024 the service goes ahead of a plain 32 pixel PNG (320) but behind a 180 pixel one
    // (1800).
    if (auto u = boost::urls::parse_uri(lookup)) out.push_back({boost::urls::url(*u), 1024});
  }
  sort_and_dedup_candidates(out);
  return out;
}

std::optional<boost::urls::url> find_manifest_link(std::string_view page, const boost::urls::url& page_url) {
  std::string lp = lower(page);
  std::optional<boost::urls::url> found;
  for_each_tag(page, lp, "<link", [&](std::string_view tag, std::string_view) {
    std::string rel = lower(tag_attribute(tag, "rel").value_or(""));
    auto w = words(rel);
    if (std::find(w.begin(), w.end(), "manifest") == w.end()) return true;
    auto href = tag_attribute(tag, "href");
    if (!href || href->empty()) return true;
    // A link that does not resolve is passed over; the first one that does is taken.
    if (auto r = resolve_url(page_url, *href)) {
      found = std::move(*r);
      return false;
    }
    return true;
  });
  return found;
}

void sort_and_dedup_candidates(std::vector<IconCandidate>& c) {
  // Being stable, the sort keeps the given order among equal scores. It must precede the removal
  // below, which compares neighbours only and keeps the first of them.
  std::stable_sort(c.begin(), c.end(),
                   [](const IconCandidate& a, const IconCandidate& b) { return a.score > b.score; });
  c.erase(std::unique(c.begin(), c.end(),
                      [](const IconCandidate& a, const IconCandidate& b) { return a.url.buffer() == b.url.buffer(); }),
          c.end());
}

}  // namespace lookups
