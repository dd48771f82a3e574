// Every earlier layout of the database reaches the one current schema (compared with the golden
// dump in tests/fixtures/storage), a second start changes nothing, and a start interrupted at any
// step is completed by the next one. Set VORPANE_UPDATE_GOLDEN=1 to rewrite the golden file.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "helpers.hpp"

namespace {

using namespace storage_test;

// Built from the VORPANE_SOURCE_DIR macro, so a rewrite of the golden file lands in the source
// tree's own fixture and not in a copy beside the test program.
const std::filesystem::path kGolden =
    std::filesystem::path(VORPANE_SOURCE_DIR) / "tests/fixtures/storage/schema.golden";

// A golden file that cannot be opened gives an empty string instead of an error; the schema
// comparison in the caller then fails and prints the dump it got. The file is read anew on every
// call, so a test that has just rewritten it compares against the new text.
std::string read_golden() {
  std::ifstream in(kGolden);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One starting point for a migration. The name ends up in the gtest test name, so it must be
// unique and hold just letters, digits and underscores; it is also the key that legacy() searches
// for.
struct Legacy {
  // InterruptedStart and the single tests pick a layout by this text, so renaming an entry means
  // changing them too.
  const char* name;
  const char* script;  // empty: a new file
};

// Layouts written by earlier versions of the program.
const Legacy kLegacy[] = {
    {"new_file", ""},
    {"before_layouts",
     "CREATE TABLE devices (pubkey TEXT PRIMARY KEY, name TEXT NOT NULL, paired_at INTEGER NOT NULL, "
     "last_connected_at INTEGER);"
     "INSERT INTO devices VALUES ('aa', 'Phone', 10, 20);"
     "CREATE TABLE buttons (id TEXT PRIMARY KEY, position INTEGER NOT NULL UNIQUE, label TEXT NOT NULL, icon TEXT, "
     "action_type TEXT NOT NULL, action_value TEXT NOT NULL);"
     "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
     "INSERT INTO settings VALUES ('grid_cols', '12');"
     "INSERT INTO buttons VALUES ('b1', 0, 'Site', NULL, 'launch', 'https://example.org');"
     "INSERT INTO buttons VALUES ('b2', 1, 'Scene', 'i', 'obs', 'scene:Main');"
     "INSERT INTO buttons VALUES ('b3', 2, 'Mac app', NULL, 'launch', 'x://Calc.APP');"},
    {"layout_keys_without_label_flag",
     "CREATE TABLE devices (pubkey TEXT PRIMARY KEY, name TEXT NOT NULL, paired_at INTEGER NOT NULL, platform TEXT, "
     "last_connected_at INTEGER);"
     "CREATE TABLE buttons ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL DEFAULT '', position INTEGER NOT NULL, "
     "label TEXT NOT NULL, icon TEXT, action_type TEXT NOT NULL, action_value TEXT NOT NULL, UNIQUE(layout_key, "
     "position) );"
     "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
     "INSERT INTO buttons VALUES ('a', '2x3', 0, 'A', NULL, 'media', 'play');"
     "INSERT INTO buttons VALUES ('b', '3x3', 0, 'B', NULL, 'obs', 'scene:x');"
     "INSERT INTO buttons VALUES ('c', '4x4', 1, 'C', NULL, 'text', 'hi');"},
    {"old_presets_in_3x3",
     "CREATE TABLE devices ( pubkey TEXT PRIMARY KEY, name TEXT NOT NULL, paired_at INTEGER NOT NULL, platform TEXT, "
     "noise_pubkey TEXT, model_name TEXT, os_version TEXT, last_disconnected_at INTEGER );"
     "CREATE TABLE buttons ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL DEFAULT '', position INTEGER NOT NULL, "
     "label TEXT NOT NULL, icon TEXT, action_type TEXT NOT NULL, action_value TEXT NOT NULL, show_label INTEGER NOT "
     "NULL DEFAULT 0, UNIQUE(layout_key, position) );"
     "CREATE TABLE settings ( key TEXT PRIMARY KEY, value TEXT NOT NULL );"
     "INSERT INTO buttons VALUES ('preset-0', '3x3', 0, 'Play', NULL, 'media', 'play', 0);"
     "INSERT INTO buttons VALUES ('preset-1', '3x3', 1, 'Files', NULL, 'launch', 'explorer.exe', 0);"
     "INSERT INTO buttons VALUES ('mine', '3x3', 2, 'Mine', NULL, 'text', 'x', 0);"},
    {"pages_without_sub_labels",
     "CREATE TABLE devices ( pubkey TEXT PRIMARY KEY, name TEXT NOT NULL, paired_at INTEGER NOT NULL, platform TEXT, "
     "noise_pubkey TEXT, model_name TEXT, os_version TEXT, last_disconnected_at INTEGER );"
     "CREATE TABLE settings ( key TEXT PRIMARY KEY, value TEXT NOT NULL );"
     "INSERT INTO settings VALUES ('devices_wiped_for_noise_v1', 'true');"
     "INSERT INTO devices VALUES ('kept', 'Phone', 1, 'ios', NULL, NULL, NULL, NULL);"
     "CREATE TABLE pages ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL, name TEXT NOT NULL, position INTEGER NOT "
     "NULL, UNIQUE(layout_key, position) );"
     "CREATE INDEX idx_pages_layout ON pages(layout_key);"
     "INSERT INTO pages VALUES ('default-2x3', '2x3', '1', 0), ('p2', '2x3', '2', 1);"
     "CREATE TABLE buttons ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL DEFAULT '', page_id TEXT NOT NULL, "
     "position INTEGER NOT NULL, label TEXT NOT NULL, icon TEXT, action_type TEXT NOT NULL, action_value TEXT NOT "
     "NULL, show_label INTEGER NOT NULL DEFAULT 0, UNIQUE(layout_key, page_id, position), FOREIGN KEY(page_id) "
     "REFERENCES pages(id) ON DELETE CASCADE );"
     "INSERT INTO buttons VALUES ('x', '2x3', 'p2', 0, 'X', NULL, 'media', 'next', 1);"},
    // An older version stopped after adding page_id: the column is nullable, some rows have no page,
    // and the table still has its old uniqueness and no foreign key.
    {"half_done_page_rebuild",
     "CREATE TABLE devices ( pubkey TEXT PRIMARY KEY, name TEXT NOT NULL, paired_at INTEGER NOT NULL, platform TEXT, "
     "noise_pubkey TEXT, model_name TEXT, os_version TEXT, last_disconnected_at INTEGER );"
     "CREATE TABLE settings ( key TEXT PRIMARY KEY, value TEXT NOT NULL );"
     "CREATE TABLE buttons ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL DEFAULT '', position INTEGER NOT NULL, "
     "label TEXT NOT NULL, icon TEXT, action_type TEXT NOT NULL, action_value TEXT NOT NULL, show_label INTEGER NOT "
     "NULL DEFAULT 0, UNIQUE(layout_key, position) );"
     "CREATE TABLE pages ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL, name TEXT NOT NULL, position INTEGER NOT "
     "NULL, UNIQUE(layout_key, position) );"
     "INSERT INTO pages VALUES ('default-2x3', '2x3', '1', 0);"
     "ALTER TABLE buttons ADD COLUMN page_id TEXT;"
     "INSERT INTO buttons VALUES ('a', '2x3', 0, 'A', NULL, 'media', 'play', 0, 'default-2x3');"
     "INSERT INTO buttons VALUES ('b', '2x3', 1, 'B', NULL, 'media', 'next', 0, NULL);"
     "INSERT INTO buttons VALUES ('c', '5x5', 0, 'C', NULL, 'media', 'prev', 0, NULL);"},
};

class LegacySchema : public testing::TestWithParam<Legacy> {};

// Each layout is started twice on the same file. The first start has to arrive at the golden
// schema; the second has to find nothing left to do, which is checked on the rows as well as on
// the schema.
TEST_P(LegacySchema, ReachesTheCurrentSchemaAndASecondStartChangesNothing) {
  TempDir dir;
  auto file = dir.path() / "vorpane.db";
  // An empty script leaves the file uncreated, so for new_file it is the first start itself that
  // creates the database.
  if (*GetParam().script) run_sql(file, GetParam().script);

  // Declared outside the inner block because the rows seen by the first start are compared after
  // its pool has gone out of scope.
  std::string content;
  {
    auto pool = open_or_die(file);
    auto dump = schema_dump(pool);
    // The new_file layout alone may write the golden file: a fresh database defines the schema,
    // and the older layouts are then measured against it. If each layout wrote its own dump, a
    // migration that ends in a different schema would overwrite the reference and pass. new_file
    // stands first in kLegacy, so in gtest's default order the later layouts already compare with
    // the rewritten file.
    if (std::getenv("VORPANE_UPDATE_GOLDEN") && std::string(GetParam().name) == "new_file") {
      // The temporary stream is flushed and closed at the end of this statement, before
      // read_golden() opens the same path two lines on.
      std::ofstream(kGolden) << dump;
    }
    EXPECT_EQ(dump, read_golden());
    // Rebuilding the buttons table goes through a helper table whose name starts with
    // buttons_legacy. One that stays behind means the rebuild stopped between copying the rows and
    // dropping the helper.
    EXPECT_TRUE(rows(pool, "SELECT name FROM sqlite_master WHERE name LIKE 'buttons_legacy%'").empty());
    content = content_dump(pool);
  }
  auto again = open_or_die(file);
  // Comparing with the content after the first start, not with the script, catches steps that are
  // wrongly repeated, such as moving buttons or adding pages a second time.
  EXPECT_EQ(content_dump(again), content);
  EXPECT_EQ(schema_dump(again), read_golden());
}

// Naming the cases after the layout makes a failure read as
// ReachesTheCurrentSchema.../before_layouts instead of ending in a bare index.
INSTANTIATE_TEST_SUITE_P(Storage, LegacySchema, testing::ValuesIn(kLegacy),
                         [](const auto& info) { return std::string(info.param.name); });

// Finds a script by content, since comparing a string_view with a char pointer compares the
// characters and not the addresses.
const char* legacy(std::string_view name) {
  for (const auto& l : kLegacy)
    if (name == l.name) return l.script;
  // An unknown name gives the same empty script as new_file. In InterruptedStart a misspelled
  // fixture therefore shows up as a statement that never ran.
  return "";
}

TEST(Migrations, NewFileHoldsOnlyTheDeviceWipeFlag) {
  TempDir dir;
  auto pool = open_or_die(dir.path() / "vorpane.db");
  // Comparing the whole table also proves that no preset counts as seeded yet: a new file has no
  // default_presets row, whereas migrated files with buttons get one per layout.
  EXPECT_EQ(rows(pool, "SELECT key, value FROM settings"), std::vector<std::string>{"devices_wiped_for_noise_v1|true"});
  EXPECT_TRUE(rows(pool, "SELECT * FROM pages").empty());
  // WAL mode is stored in the database file, but foreign_keys belongs to a connection and is
  // normally off in SQLite. The second check therefore shows that the pool switches it on for the
  // connection it hands out; without it the cascade from pages to buttons would not run.
  EXPECT_EQ(rows(pool, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(rows(pool, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

// The rows helper joins the columns with '|', so "b1|8x3|default-8x3|url|0" is id, layout, page,
// action type and label flag. b1 starts as a launch of an https address and becomes a url action;
// b3 also contains "://" but stays a launch. b2 is the obs button and is the one that gets
// show_label 1.
TEST(Migrations, ButtonsFromBeforeLayoutsMoveToTheClampedGridAndGetTheirFlags) {
  TempDir dir;
  auto file = dir.path() / "vorpane.db";
  run_sql(file, legacy("before_layouts"));
  auto pool = open_or_die(file);
  // grid_cols 12 is clamped: the buttons land in a layout the program can show.
  EXPECT_EQ(rows(pool, "SELECT id, layout_key, page_id, action_type, show_label FROM buttons ORDER BY id"),
            (std::vector<std::string>{"b1|8x3|default-8x3|url|0", "b2|8x3|default-8x3|obs|1",
                                      "b3|8x3|default-8x3|launch|0"}));
  // The old layout had no pages at all, so one is made for the grid the buttons land in: named 1,
  // at position 0, with an id built from the layout key.
  EXPECT_EQ(rows(pool, "SELECT id, layout_key, name, position FROM pages"),
            std::vector<std::string>{"default-8x3|8x3|1|0"});
  // A layout that already holds the user's buttons is marked as seeded.
  EXPECT_EQ(rows(pool, "SELECT value FROM settings WHERE key = 'default_presets_seeded_v3_8x3'"),
            std::vector<std::string>{"true"});
  EXPECT_TRUE(rows(pool, "SELECT * FROM devices").empty());  // paired before the Noise link: pair again
  // The wiped devices table also has to lose the column that the current schema no longer has;
  // emptying it would not be enough to match the golden dump.
  EXPECT_TRUE(rows(pool, "SELECT name FROM pragma_table_info('devices') WHERE name = 'last_connected_at'").empty());
}

// All three buttons start in 3x3. The two with preset ids move to 2x3 while the one called mine
// stays, so the move depends on the button and not on the whole layout.
TEST(Migrations, OldPresetsMoveToTheFirstPageOfTheDefaultGrid) {
  TempDir dir;
  auto file = dir.path() / "vorpane.db";
  run_sql(file, legacy("old_presets_in_3x3"));
  auto pool = open_or_die(file);
  EXPECT_EQ(rows(pool, "SELECT id, layout_key, page_id FROM buttons ORDER BY id"),
            (std::vector<std::string>{"mine|3x3|default-3x3", "preset-0|2x3|default-2x3", "preset-1|2x3|default-2x3"}));
  // A page is needed on both sides: one for the grid the presets move to and one for the button
  // left behind in 3x3.
  EXPECT_EQ(rows(pool, "SELECT id, layout_key FROM pages ORDER BY id"),
            (std::vector<std::string>{"default-2x3|2x3", "default-3x3|3x3"}));
  // The v2 marker appears here next to the per-layout v3 flags; both 2x3 and 3x3 are flagged
  // because each still holds buttons after the move.
  EXPECT_EQ(rows(pool, "SELECT key FROM settings WHERE value = 'true' ORDER BY key"),
            (std::vector<std::string>{"default_presets_seeded_v2", "default_presets_seeded_v3_2x3",
                                      "default_presets_seeded_v3_3x3", "devices_wiped_for_noise_v1"}));
  // The moved buttons are listed with their layout and page like any other.
  auto listed = storage::sync::list_buttons_for_layout(pool, "2x3", std::string("default-2x3"));
  // The assertion comes first because the next line dereferences the result; a failed listing
  // would have no size to read.
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

// Button a already has its page, b has none although the page for its layout exists, and c has
// neither. The completed rebuild must reuse default-2x3 for b and create default-5x5 for c.
TEST(Migrations, HalfDonePageRebuildIsCompleted) {
  TempDir dir;
  auto file = dir.path() / "vorpane.db";
  run_sql(file, legacy("half_done_page_rebuild"));
  auto pool = open_or_die(file);
  EXPECT_EQ(rows(pool, "SELECT id, layout_key, page_id FROM buttons ORDER BY id"),
            (std::vector<std::string>{"a|2x3|default-2x3", "b|2x3|default-2x3", "c|5x5|default-5x5"}));
  // The foreign key holds now: deleting a page deletes its buttons.
  rows(pool, "DELETE FROM pages WHERE id = 'default-5x5'");
  // Button c goes with its page while a and b stay. This needs the rebuilt table: adding a column
  // to the old one left it without the cascade.
  EXPECT_EQ(rows(pool, "SELECT id FROM buttons ORDER BY id"), (std::vector<std::string>{"a", "b"}));
}

TEST(Migrations, SeededFlagsFollowTheV2MarkerAndEveryLayoutWithButtons) {
  TempDir dir;
  auto file = dir.path() / "vorpane.db";
  // The fixture's script ends with a semicolon, so more statements can simply be appended. The
  // extra rows add a button with an empty layout key and a wipe flag written in capitals.
  run_sql(file, std::string(legacy("layout_keys_without_label_flag")) +
                    "INSERT INTO buttons VALUES ('e', '', 5, 'E', NULL, 'media', 'play');"
                    "INSERT INTO settings VALUES ('devices_wiped_for_noise_v1', 'TRUE');");
  auto pool = open_or_die(file);
  // Three flags for the three layouts in the fixture and none with an empty suffix for button e.
  // There is no v2 row either, unlike after the move of the old presets.
  EXPECT_EQ(rows(pool, "SELECT key FROM settings WHERE key LIKE 'default_presets%' ORDER BY key"),
            (std::vector<std::string>{"default_presets_seeded_v3_2x3", "default_presets_seeded_v3_3x3",
                                      "default_presets_seeded_v3_4x4"}));
  // 'TRUE' is brought to the lower-case spelling, so the setting has a single form afterwards.
  EXPECT_EQ(rows(pool, "SELECT value FROM settings WHERE key = 'devices_wiped_for_noise_v1'"),
            std::vector<std::string>{"true"});
  // The label flag follows the action type: obs gives 1 for b, while the media and text buttons
  // get 0.
  EXPECT_EQ(rows(pool, "SELECT id, show_label FROM buttons ORDER BY id"),
            (std::vector<std::string>{"a|0", "b|1", "c|0", "e|0"}));
}

// A start that fails at a chosen statement leaves a file the next start completes, with no row lost.
struct Interruption {
  // Name of a kLegacy entry.
  const char* fixture;
  // Compared character by character with the start of the SQL text, spacing included, so rewording
  // a migration statement means changing the prefix here as well.
  const char* failing_statement;  // prefix of the statement that fails
};

class InterruptedStart : public testing::TestWithParam<Interruption> {};

// The file is opened three times in effect: once with the injected failure, once normally to
// finish the job, and a second copy of the same fixture without any interruption to show what the
// result should be.
TEST_P(InterruptedStart, NextStartCompletesTheMigration) {
  TempDir dir;
  auto file = dir.path() / "vorpane.db";
  run_sql(file, legacy(GetParam().fixture));
  storage::DatabaseOptions failing;
  failing.secrets = std::make_shared<MemorySecretStore>();
  // Captured by reference in the hook, so it has to outlive the call to open_database. It also
  // limits the failure to the first matching statement; later ones run normally.
  bool failed_once = false;
  failing.fault_hook =
      [&, prefix = std::string(GetParam().failing_statement)](std::string_view sql) -> std::optional<std::string> {
    // substr() shortens itself to the end of the text, so a statement shorter than the prefix just
    // fails to match.
    if (!failed_once && sql.substr(0, prefix.size()) == prefix) {
      failed_once = true;
      return "disk I/O error (injected)";
    }
    return std::nullopt;
  };
  auto broken = storage::sync::open_database(file, failing);
  // Checked before the result, because a prefix that no longer matches anything would otherwise
  // look like a migration that ignored the error.
  ASSERT_TRUE(failed_once) << "the statement never ran";
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, storage::StorageError::Kind::Database);
  // The hook's text arrives behind the same "sqlite: " prefix that a real SQLite error carries.
  EXPECT_EQ(broken.error().text(), "sqlite: disk I/O error (injected)");

  // No hook this time, so the start meets whatever the failed one left on disk.
  auto pool = open_or_die(file);
  EXPECT_EQ(schema_dump(pool), read_golden());

  // A separate folder keeps the uninterrupted migration from touching the file under test.
  TempDir clean_dir;
  auto clean_file = clean_dir.path() / "vorpane.db";
  run_sql(clean_file, legacy(GetParam().fixture));
  auto clean = open_or_die(clean_file);
  // Same buttons as an uninterrupted start (page ids of generated pages aside).
  EXPECT_EQ(rows(pool,
                 "SELECT id, layout_key, page_id, position, label, action_type, show_label FROM buttons "
                 "ORDER BY id"),
            rows(clean,
                 "SELECT id, layout_key, page_id, position, label, action_type, show_label FROM buttons "
                 "ORDER BY id"));
}

// The prefixes are long enough to tell similar statements apart: two copies into buttons differ
// first in their third column, position or page_id, and the CREATE TABLE entry runs on to page_id
// for the same reason.
const Interruption kInterruptions[] = {
    {"before_layouts", "ALTER TABLE devices ADD COLUMN model_name"},
    {"before_layouts", "INSERT INTO buttons (id, layout_key, position"},
    {"layout_keys_without_label_flag", "ALTER TABLE buttons ADD COLUMN page_id"},
    {"layout_keys_without_label_flag", "INSERT INTO buttons (id, layout_key, page_id"},
    {"layout_keys_without_label_flag", "DROP TABLE buttons_legacy_v3"},
    {"old_presets_in_3x3", "UPDATE buttons SET layout_key = ?, page_id = ?"},
    {"old_presets_in_3x3", "ALTER TABLE buttons ADD COLUMN toggle_icon"},
    {"half_done_page_rebuild",
     "CREATE TABLE buttons ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL DEFAULT '', "
     "page_id"},
    {"before_layouts", "DELETE FROM devices"},
    {"pages_without_sub_labels", "ALTER TABLE buttons ADD COLUMN sub_label"},
};

INSTANTIATE_TEST_SUITE_P(Storage, InterruptedStart, testing::ValuesIn(kInterruptions), [](const auto& info) {
  // Fixtures repeat, so the index is needed to keep the names unique: before_layouts is used at 0,
  // 1 and 8.
  std::string name = std::string(info.param.fixture) + "_at_" + std::to_string(info.index);
  return name;
});

TEST(Migrations, UnopenableFileFailsAsDatabaseError) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, which makes this path fail on any
  // machine without touching permissions.
  auto r = storage::sync::open_database(dir.path() / "missing-folder" / "vorpane.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, storage::StorageError::Kind::Database);
  // rfind with start 0 is a test for a prefix; the rest of the message is SQLite's and is left
  // open.
  EXPECT_EQ(r.error().text().rfind("sqlite: ", 0), 0u);
}

TEST(Migrations, DatabaseFilesAreTheUsersAloneAlsoWhenTheyExistAlready) {
  TempDir dir;
  auto db = dir.path() / "vorpane.db";
  // A file that is missing gives 0, which can't equal 0600, so the checks below also prove that
  // the file exists.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  {
    auto fresh = storage::sync::open_database(db);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode(db), 0600u);
    EXPECT_EQ(mode(db.string() + "-wal"), 0600u) << "the -wal file takes the database's mode";
    // Closing ends the first pool's use of the files before their modes are changed underneath.
    fresh->close();
  }
  // Files an older version left readable by everyone.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Append mode creates a missing -wal or -shm file and leaves the bytes of the existing
    // database alone; the default mode would empty it. The chmod afterwards sets 0644 whatever the
    // umask gave.
    std::ofstream(db.string() + suffix, std::ios::app).close();
    ::chmod((db.string() + suffix).c_str(), 0644);
  }
  auto again = storage::sync::open_database(db);
  ASSERT_TRUE(again);
  // SQLite hands the database's mode to side files it creates, but these exist already, so each
  // has to be narrowed itself.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(db.string() + suffix), 0600u) << suffix;
}

}  // namespace
