/*
 * Checks the functions that read a page's head: entity decoding, attribute and meta lookup, the
 * site name, icon candidates with their scores, and the manifest link. The tests feed in HTML text
 * and base URLs and make no requests. The smaller parsers are tested first, since size and format
 * rank combine into the icon score that later tests compare. Icon lists are flattened to URL and
 * score pairs so that their order is checked too.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "lookups/page_head.hpp"

using namespace lookups;

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid URI with a scheme.
// Returning a url and not a view makes the result own its characters.
boost::urls::url U(std::string_view s) { return boost::urls::url(*boost::urls::parse_uri(s)); }

using Flat = std::vector<std::pair<std::string, std::uint32_t>>;

Flat flat(const std::vector<IconCandidate>& c) {
  Flat out;
  for (const auto& x : c) out.emplace_back(std::string(x.url.buffer()), x.score);
  return out;
}

TEST(PageHead, Entities) {
  // Text that isn't a valid reference stays as written. That covers a lone ampersand, an unknown
  // name, the surrogate D800 and 1114112, which is one past the last code point, 10FFFF. Runs of
  // whitespace shrink to one space.
  const std::pair<const char*, const char*> cases[] = {
      {"A &amp; B", "A & B"},
      {"it&#39;s", "it's"},
      {"&#x41;&#65;&#X41;&#+65;", "AAAA"},
      {"&foo; &", "&foo; &"},
      {"a  \n b", "a b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"x&nbsp;y", "x y"},
      {"&#xD800;&#1114112;", "&#xD800;&#1114112;"},
      {"&#233;", "é"},
      {"& amp;", "& amp;"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(decode_html_entities(in), out) << in;
}

TEST(PageHead, AttributesAndMeta) {
  EXPECT_EQ(tag_attribute(R"(<LINK REL="icon" HREF='/A.png')", "href"), "/A.png");
  // Only quoted values directly after the equals sign are found. Unquoted values, spaces around
  // the sign and a missing closing quote give no value.
  EXPECT_EQ(tag_attribute(R"(<link rel=icon href="/a.png")", "rel"), std::nullopt);
  EXPECT_EQ(tag_attribute(R"(<link rel = "icon")", "rel"), std::nullopt);
  EXPECT_EQ(tag_attribute(R"(<link data-rel="x" rel="icon")", "rel"), "x");
  EXPECT_EQ(tag_attribute(R"(<link rel="icon)", "rel"), std::nullopt);

  std::string page = R"(<meta name = "application-name" content="Spaced"><meta name="application-name" content="  ">
    <meta name="application-name" content=" Example &amp; Co ">)";
  // The first tag is passed over for the spaces around its equals sign and the second for its
  // blank content, so the third supplies the name, decoded and trimmed.
  EXPECT_EQ(find_meta_content(page, "name", "application-name"), "Example & Co");
}

TEST(PageHead, SiteNameIsTheShortestSource) {
  EXPECT_EQ(extract_site_name(
                R"(<meta name="application-name" content="Example Site"><meta property="og:title" content="Example">)"),
            "Example");
  // Both names are three characters long, and on such a tie og:title wins over the title.
  EXPECT_EQ(extract_site_name(R"(<meta property="og:title" content="abc"><title>xyz</title>)"), "abc");
  EXPECT_EQ(extract_site_name("<TITLE lang=en> a &amp;  b </TITLE>"), "a & b");
  EXPECT_EQ(extract_site_name("<body>no head</body>"), std::nullopt);
  EXPECT_EQ(extract_site_name("<title>   </title>"), std::nullopt);
}

TEST(PageHead, SizesAndFormats) {
  // The word "any" counts as 1024 only when no numeric size stands beside it. 4294967296 is 2^32,
  // which doesn't fit the 32-bit result, so that size counts as 0.
  const std::pair<const char*, std::uint32_t> sizes[] = {
      {"16x16 32x32", 32}, {"ANY", 1024}, {"any 16x16", 16}, {"48X48", 48},      {"x", 0}, {"", 0},
      {"+64x+32", 64},     {"16x", 0},    {"32", 0},         {"4294967296x1", 0}};
  for (auto [in, out] : sizes) EXPECT_EQ(parse_icon_sizes(in), out) << in;
  // A query is cut off before the extension is read but a fragment is not, so i.png#x gets the
  // fallback rank 7 and the icon type.
  const std::tuple<const char*, std::uint32_t, const char*> formats[] = {
      {"https://a/i.SVG", 20, "image/svg+xml"}, {"https://a/i.png?v=2", 10, "image/png"},
      {"https://a/i.png#x", 7, "image/x-icon"}, {"https://a/i.jpeg", 8, "image/jpeg"},
      {"https://a/i.ico", 3, "image/x-icon"},   {"a.x", 7, "image/x-icon"}};
  for (auto [url, rank, mime] : formats) {
    EXPECT_EQ(icon_format_rank(url), rank) << url;
    EXPECT_EQ(guess_image_mime(url), mime) << url;
  }
}

TEST(PageHead, IconCandidatesInScoreOrder) {
  auto base = U("https://example.org/dir/page.html");
  EXPECT_EQ(
      flat(discover_page_icons("<p>nothing</p>", base, "https://fav.example/s2")),
      (Flat{{"https://fav.example/s2?domain=example.org&sz=256", 1024}, {"https://example.org/favicon.ico", 96}}));

  std::string page = R"(
    <link rel="apple-touch-icon" href="/touch.png">
    <link rel="icon" href="logo.svg">
    <link rel="icon" sizes="32x32" href="/f32.png">
    <link rel="mask-icon" href="/mask.svg">
    <link rel="alternate icon" href="/alt.ico">
    <LINK REL="Shortcut Icon" HREF="/Upper.PNG">
    <link rel="fluid-icon" href="/fluid.png">
    <link rel=icon href="/unquoted.png">
    <link rel="icon" href="">)";
  // A link's score is size times format rank: the 32x32 PNG gives 32 * 10 = 320, and the SVG
  // without sizes counts as 32, giving 32 * 20 = 640. Touch icons default to 180 and fluid icons
  // to 512. Equal scores keep page order, with the root favicon last. The mask icon, the unquoted
  // link and the empty href are left out.
  EXPECT_EQ(flat(discover_page_icons(page, base, "https://fav.example/s2")),
            (Flat{{"https://example.org/fluid.png", 5120},
                  {"https://example.org/touch.png", 1800},
                  {"https://fav.example/s2?domain=example.org&sz=256", 1024},
                  {"https://example.org/dir/logo.svg", 640},
                  {"https://example.org/f32.png", 320},
                  {"https://example.org/Upper.PNG", 320},
                  {"https://example.org/alt.ico", 96},
                  {"https://example.org/favicon.ico", 96}}));
}

TEST(PageHead, DedupOnlyNeighbours) {
  auto base = U("https://e.org/");
  // 640 and 320 for /a.png with nothing between them: one stays (with the service and the root icon).
  auto c = discover_page_icons(R"(<link rel="icon" sizes="64x64" href="/a.png"><link rel="icon" href="/a.png">)", base,
                               "https://f/s");
  EXPECT_EQ(c.size(), 3u);
  // An icon scoring 480 sorts between them: both stay.
  c = discover_page_icons(R"(<link rel="icon" sizes="64x64" href="/a.png"><link rel="icon" href="/a.png">
                             <link rel="icon" sizes="24x24" href="/b.svg">)",
                          base, "https://f/s");
  // The order is 1024 for the service, 640, 480, 320, and 96 for the root icon, so the two /a.png
  // entries no longer touch.
  EXPECT_EQ(c.size(), 5u);
}

TEST(PageHead, ManifestLink) {
  auto base = U("https://e.org/app/");
  // The first link has the right rel word but an empty href, so the search must go on to the
  // second. Its rel matches in any case, and m.json resolves against the /app/ folder.
  EXPECT_EQ(find_manifest_link(R"(<link rel="preload manifest" href="">
                                  <link rel="Manifest" href="m.json">)",
                               base)
                ->buffer(),
            "https://e.org/app/m.json");
  EXPECT_EQ(find_manifest_link(R"(<link rel="icon" href="m.json">)", base), std::nullopt);
}

}  // namespace
