/*
 * Checks how the interface language is picked, how the session's language list is read from locale
 * variables, and how a factory reset is requested by a marker file and carried out by a later
 * call. The language cases are tables of input and expected result. The reset cases use real files
 * in a temporary folder that is removed before and after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/setup.hpp"
#include "commands/desktop_commands.hpp"
#include "platform/host.hpp"

namespace {

namespace fs = std::filesystem;

// Matching ignores letter case and region, so "KO-kr" gives "ko", but blanks are not trimmed and "
// ja" ends in English. An unsupported stored value such as "fr" hands over to the session
// language.
TEST(Language, StoredSettingThenSessionLanguageThenEnglish) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> stored;
    V ui;
    const char* chosen;
  } cases[] = {
      {"ja", {"ko_KR"}, "ja"},  {"KO-kr", {}, "ko"},          {"fr", {"ko_KR"}, "ko"},
      {"fr", {"de_DE"}, "en"},  {std::nullopt, {"ja"}, "ja"}, {std::nullopt, {}, "en"},
      {"", {"de", "ko"}, "en"},  // only the first counts
      {" ja", {}, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::choose_language(c.stored, c.ui), c.chosen) << c.stored.value_or("<none>");
}

TEST(Language, PreferredLanguagesFollowTheLocaleVariables) {
  using Env = std::map<std::string, std::string>;
  using V = std::vector<std::string>;
  // LC_ALL outranks LC_MESSAGES, which outranks LANG, and an encoding or modifier is cut off:
  // "de_DE@euro" becomes "de_DE". LANGUAGE entries go in front of the locale, and the empty one in
  // "ko:ja_JP::fr" is skipped.
  struct Case {
    Env env;
    V languages;
  } cases[] = {
      {{{"LANG", "ko_KR.UTF-8"}}, {"ko_KR"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, {"ja_JP"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LC_ALL", "de_DE@euro"}}, {"de_DE"}},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "ko:ja_JP::fr"}}, {"ko", "ja_JP", "fr", "en_US"}},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "ko"}}, {}},  // gettext ignores LANGUAGE under the C locale
      {{{"LC_ALL", "POSIX"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = platform::preferred_ui_languages_from([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.languages);
  }
}

struct FactoryReset : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("vorpane-reset-" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // Creates the missing parents only, so touch(dir) turns the test folder itself into a file.
  void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
};

TEST_F(FactoryReset, MarkerWipesTheDatabaseFilesAndKeepsThePlugins) {
  ASSERT_TRUE(commands::factory_reset(dir));
  ASSERT_TRUE(commands::factory_reset(dir));  // twice: still one empty marker
  EXPECT_EQ(fs::file_size(dir / ".factory-reset-pending"), 0u);
  for (const char* f :
       {"vorpane.db", "vorpane.db-wal", "vorpane.db-shm", "plugins/com.vorpane.obs/manifest.json", "other.txt"})
    touch(dir / f);
  EXPECT_TRUE(commands::apply_pending_factory_reset(dir));
  for (const char* gone : {"vorpane.db", "vorpane.db-wal", "vorpane.db-shm", ".factory-reset-pending"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  EXPECT_TRUE(fs::exists(dir / "plugins/com.vorpane.obs/manifest.json"));
  EXPECT_TRUE(fs::exists(dir / "other.txt"));
  touch(dir / "vorpane.db");
  EXPECT_FALSE(commands::apply_pending_factory_reset(dir));  // no marker: the new database stays
  EXPECT_TRUE(fs::exists(dir / "vorpane.db"));
}

TEST_F(FactoryReset, MarkerWithoutDatabaseFilesIsStillConsumed) {
  // None of these folders exists yet, so the request has to create the whole path before it can
  // write the marker.
  ASSERT_TRUE(commands::factory_reset(dir / "nested" / "deeper"));
  EXPECT_TRUE(commands::apply_pending_factory_reset(dir / "nested" / "deeper"));
  EXPECT_FALSE(fs::exists(dir / "nested" / "deeper" / ".factory-reset-pending"));
}

TEST_F(FactoryReset, UnwritableFolderIsAnError) {
  touch(dir);  // a file where the folder should be
  // No folder can be created beneath a regular file, whatever rights the test runs with.
  auto r = commands::factory_reset(dir / "sub");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
