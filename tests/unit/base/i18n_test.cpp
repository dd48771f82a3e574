// Translation lookups with their fallback chain, language normalization and placeholders.
#include <gtest/gtest.h>

#include "base/i18n.hpp"

namespace {

// The rows trace the lookup order: the tag as given, then the tag cut from its right end, then
// English. For "ko-KR-x" that means ko-KR-x, ko-KR and ko. A known language that lacks the key
// also moves on to English, so nullopt needs a key that English lacks too.
TEST(Translate, FallbackChain) {
  // nullopt stands for a key found nowhere, which the caller must be able to tell from a found
  // text.
  struct Case {
    std::string_view language, key;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {"en", "presets.playPause", "Play"},
      {"ja", "presets.playPause", "再生"},
      {"ko", "presets.playPause", "재생"},
      {"ja-JP", "presets.nextTrack", "次の曲"},         // cut at the last "-"
      {"ko-KR-x", "presets.previousTrack", "이전 곡"},  // ko-KR, then ko
      {"ko-x-x-KR", "presets.playPause", "재생"},       // ko-x-x, "-x" removed twice, ko
      {"fr", "presets.playPause", "Play"},              // unknown language: English
      {"EN", "presets.playPause", "Play"},              // not lower-cased: English by the last step
      {"JA", "presets.playPause", "Play"},
      {"ja", "metrics.claudeToolRunning", "Tool"},
      {"ja", "metrics.claudeTool", "ツール"},
      {"ja", "notification.deviceConnectedBody", "モバイルデバイスが接続されました (%{addr})。"},
      {"en", "no.such.key", std::nullopt},
      {"ja", "no.such.key", std::nullopt},
      {"ja", "PRESETS.PLAYPAUSE", std::nullopt},  // keys are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::translate(c.language, c.key), c.text) << c.language << " " << c.key;
}

// The fallback chain would hide a gap in the Japanese or Korean table, because the lookup would
// still succeed with the English text. So the test asks for more than a result: it also compares
// each text with the English one.
TEST(Translate, EveryKeyExistsInEveryLanguage) {
  // The list is kept by hand. A key added to the tables is checked here only once it is listed
  // too.
  const char* keys[] = {"errors.imageTooLarge",
                        "errors.imageUnsupported",
                        "metrics.claudeDayAgo",
                        "metrics.claudeHourAgo",
                        "metrics.claudeIdle",
                        "metrics.claudeJustNow",
                        "metrics.claudeLastPrompt",
                        "metrics.claudeMinAgo",
                        "metrics.claudeModel",
                        "metrics.claudeProject",
                        "metrics.claudeResponding",
                        "metrics.claudeTool",
                        "metrics.claudeToolRunning",
                        "metrics.claudeWorking",
                        "metrics.diskTotal",
                        "metrics.diskUsage",
                        "notification.deviceConnectedBody",
                        "notification.deviceConnectedTitle",
                        "notification.deviceDisconnectedBody",
                        "notification.deviceDisconnectedTitle",
                        "presets.fileExplorer",
                        "presets.finder",
                        "presets.nextTrack",
                        "presets.playPause",
                        "presets.previousTrack"};
  for (const char* k : keys)
    for (const char* lang : {"en", "ja", "ko"}) {
      auto text = i18n::translate(lang, k);
      // It has to be an ASSERT, since the next step dereferences the text.
      ASSERT_TRUE(text) << lang << " " << k;
      // A language's own entry, not the English fallback, unless the texts are the same by design.
      if (std::string_view(lang) != "en" && *text == *i18n::translate("en", k)) {
        // Equal texts pass for two groups: keys that begin with "metrics.claude", such as
        // metrics.claudeToolRunning, which reads "Tool" in Japanese, and the single key
        // presets.finder.
        EXPECT_TRUE(std::string_view(k).find("metrics.claude") == 0 || std::string_view(k) == "presets.finder") << k;
      }
    }
}

// The part before the first "-" or "_" is lower-cased and must then be exactly en, ja or ko:
// "EN_us" gives "EN", then "en". "english" is not shortened to "en", a leading separator leaves an
// empty part, and spaces are not trimmed.
TEST(NormalizeLanguage, Table) {
  struct Case {
    std::string_view tag;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"ja-JP", "ja"},
      {"EN_us", "en"},
      {"Ko", "ko"},
      {"en", "en"},
      {"ko-KR-x", "ko"},
      {"zh-Hans", std::nullopt},
      {"english", std::nullopt},
      {"", std::nullopt},
      {"-en", std::nullopt},
      {"_en", std::nullopt},
      {" en", std::nullopt},
      {"en ", std::nullopt},
      {"de", std::nullopt},
  };
  // The quotes in the message make an empty tag or a stray space visible.
  for (const auto& c : cases) EXPECT_EQ(i18n::normalize_language(c.tag), c.code) << "'" << c.tag << "'";
}

TEST(Interpolate, ReplacesOnlySuppliedPlaceholdersOnce) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<std::string_view, std::string>> values;
    std::string out;
  };
  // The last row rules out replacing one value after another over the whole text. That would turn
  // "%{a}%{b}" into "%{b}%{b}" and then "22", while a single pass from left to right gives
  // "%{b}2".
  const Case cases[] = {
      {"A mobile device connected (%{addr}).", {{"addr", "192.168.1.5"}}, "A mobile device connected (192.168.1.5)."},
      {"%{n}d ago", {}, "%{n}d ago"},
      {"%{n}d ago", {{"addr", "x"}}, "%{n}d ago"},
      {"100% {n} %{n", {{"n", "3"}}, "100% {n} %{n"},
      {"%{a}%{b}", {{"a", "%{b}"}, {"b", "2"}}, "%{b}2"},  // values are not scanned again
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::interpolate(c.text, c.values), c.out) << c.text;
}

// The current language is shared by the whole process, so the test sets English before its first
// check and again at the end for the tests that follow.
TEST(CurrentLanguage, SetBackendLanguageNormalizesAndRefusesUnsupported) {
  i18n::set_locale("en");
  EXPECT_EQ(i18n::t("presets.playPause"), "Play");
  ASSERT_TRUE(i18n::set_backend_language("ko-KR"));
  EXPECT_EQ(i18n::current_locale(), "ko");
  EXPECT_EQ(i18n::t("notification.deviceDisconnectedBody", {{"addr", "10.0.0.2"}}),
            "모바일 기기 연결이 끊어졌습니다 (10.0.0.2).");
  // A refused tag must leave the earlier choice alone, so the locale is still "ko" afterwards.
  auto r = i18n::set_backend_language("de");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported language");
  EXPECT_EQ(i18n::current_locale(), "ko");
  ASSERT_TRUE(i18n::set_backend_language("ja"));
  EXPECT_EQ(i18n::t("presets.playPause"), "再生");
  // Here t differs from translate: an unknown key comes back as its own text instead of nullopt,
  // so there is something to display.
  EXPECT_EQ(i18n::t("missing.key"), "missing.key");
  i18n::set_locale("en");
}

}  // namespace
