// The SQLite lookup: identifier checks before anything else, values by type, keys only bound, the
// deny-list, a file that is opened read-only and never created, and crafted files that would run
// for ever or build values of any size.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "plugins/sqlite_lookup.hpp"
#include "unit/plugins/fixture.hpp"

namespace plugins_test {
namespace {

class SqliteLookup : public PluginsTest {
 protected:
  SqliteLookup() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE ItemTable (key TEXT, value);"
        "INSERT INTO ItemTable VALUES ('theme', 'dark'), ('dup', 'first'), ('dup', 'second'),"
        " ('nothing', NULL), ('count', 42), ('ratio', 0.5), ('blob', x'00ff'),"
        " ('it''s; DROP TABLE ItemTable; --', 'quoted'), ('42', 'text key');";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  Answer lookup(const std::string& path, const std::string& table, const std::string& key_col,
                const std::string& value_col, const std::string& key) {
    return call(
        "plugin_sqlite_get_text",
        nlohmann::json({{"path", path}, {"table", table}, {"keyCol", key_col}, {"valueCol", value_col}, {"key", key}})
            .dump());
  }
  Answer get(const std::string& key) { return lookup(file_.string(), "ItemTable", "key", "value", key); }
  const fs::path file_ = base_ / "state.vscdb";
};

TEST_F(SqliteLookup, ValuesByType) {
  struct Case {
    std::string key;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"theme", ok(R"("dark")")},
      {"dup", ok(R"("first")")},
      {"absent", ok("null")},
      {"nothing", ok(R"("")")},
      {"count", error("sqlite query: the value is an INTEGER, not TEXT")},
      {"ratio", error("sqlite query: the value is a REAL, not TEXT")},
      {"blob", error("sqlite query: the value is a BLOB, not TEXT")},
      {"it's; DROP TABLE ItemTable; --", ok(R"("quoted")")},
      {"42", ok(R"("text key")")},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.key), c.answer) << c.key;
  EXPECT_EQ(get("theme"), ok(R"("dark")"));  // the quoted key dropped nothing
}

TEST_F(SqliteLookup, IdentifiersAreCheckedFirst) {
  for (const char* bad : {"Item-Table", "Item Table", "", "Ítem", "t;DROP", "t\"x"}) {
    // Checked before the path: a missing file does not show.
    EXPECT_EQ(lookup("/no/such/file", bad, "key", "value", "k"), error("invalid sqlite identifier")) << bad;
    EXPECT_EQ(lookup(file_.string(), "ItemTable", bad, "value", "k"), error("invalid sqlite identifier")) << bad;
    EXPECT_EQ(lookup(file_.string(), "ItemTable", "key", bad, "k"), error("invalid sqlite identifier")) << bad;
  }
  EXPECT_EQ(lookup(file_.string(), "ItemTable", "key", "nope", "k"), error("sqlite query: no such column: nope"));
  EXPECT_EQ(lookup(file_.string(), "Missing", "key", "value", "k"), error("sqlite query: no such table: Missing"));
  Answer keyword = lookup(file_.string(), "select", "key", "value", "k");
  EXPECT_EQ(keyword.text.rfind("sqlite query: ", 0), 0u) << keyword;
}

TEST_F(SqliteLookup, PathsAreCheckedAndNothingIsCreatedOrWritten) {
  const fs::path missing = base_ / "missing.db";
  EXPECT_EQ(lookup(missing.string(), "t", "k", "v", "x"), error("canonicalize: No such file or directory"));
  EXPECT_FALSE(fs::exists(missing));

  write_file(base_ / "not-a-db", std::string(4096, 'x'));
  Answer junk = lookup((base_ / "not-a-db").string(), "t", "k", "v", "x");
  EXPECT_EQ(junk.text.rfind("sqlite open: ", 0), 0u) << junk;

  ASSERT_EQ(mkfifo((base_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(lookup((base_ / "pipe").string(), "t", "k", "v", "x"), error("sqlite open: unable to open database file"));
  EXPECT_EQ(lookup(base_.string(), "t", "k", "v", "x"), error("sqlite open: unable to open database file"));

  fs::create_directories(home_ / ".ssh");
  fs::copy_file(file_, home_ / ".ssh/known.db");
  EXPECT_EQ(lookup((home_ / ".ssh/known.db").string(), "ItemTable", "key", "value", "theme"),
            error("path is in sensitive deny-list"));

  const std::string before = read_file(file_);
  EXPECT_EQ(get("theme"), ok(R"("dark")"));
  EXPECT_EQ(read_file(file_), before);
  EXPECT_FALSE(fs::exists(base_ / "state.vscdb-journal"));
  EXPECT_FALSE(fs::exists(base_ / "state.vscdb-wal"));
}

// The checked path's folder is exchanged, again and again, with a link to a key folder holding a
// database of the same name: SQLite reads the file that was checked or nothing, never the other one.
TEST_F(SqliteLookup, FolderSwappedBetweenCheckAndOpenNeverLeaks) {
  const fs::path keys = home_ / ".ssh", folder = base_ / "swap", other = base_ / "swap.other";
  fs::create_directories(keys);
  fs::create_directories(folder);
  fs::copy_file(file_, folder / "state.vscdb");
  fs::copy_file(file_, keys / "state.vscdb");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((keys / "state.vscdb").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE ItemTable SET value = 'secret' WHERE key = 'theme'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  fs::create_symlink(keys, other);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  int read = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    Answer a = lookup((folder / "state.vscdb").string(), "ItemTable", "key", "value", "theme");
    ASSERT_NE(a, ok(R"("secret")")) << "after " << i << " lookups";
    if (a == ok(R"("dark")")) {
      ++read;
    } else {
      ASSERT_TRUE(a == error("path is in sensitive deny-list") || a.text.rfind("sqlite open: ", 0) == 0) << a;
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(read + refused, 3000);
  EXPECT_GT(read, 0) << refused << " refused";
}

// Another program's live database in WAL mode: what it committed but has not yet written back into
// the main file is read through its -wal and -shm files.
TEST_F(SqliteLookup, CommitsStillInTheWriteAheadLogAreRead) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  const char* sql =
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
      "UPDATE ItemTable SET value = 'light' WHERE key = 'theme';";
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(fs::exists(base_ / "state.vscdb-wal"));
  EXPECT_EQ(get("theme"), ok(R"("light")"));
  sqlite3_close(db);
}

// Views that never yield a row, or whose value is built past the file reads' limit: each look-up
// ends with the bound's text, and meanwhile file reads, secrets and the plug-in listing answer.
TEST_F(SqliteLookup, CraftedViewsEndWithinTheirBoundsWhileOtherServicesAnswer) {
  const fs::path crafted = base_ / "crafted.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(crafted.c_str(), &db), SQLITE_OK);
  const std::string limit = std::to_string(plugins::kMaxReadLimit);
  const std::string sql =
      "CREATE VIEW endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
      " SELECT 'k' AS key, 'v' AS value FROM n WHERE i < 0;"
      "CREATE TABLE sized (key TEXT, value TEXT);"
      "INSERT INTO sized VALUES ('at', hex(zeroblob(" +
      limit + " / 2))), ('past', hex(zeroblob(" + limit +
      " / 2)) || 'x');"
      "CREATE VIEW built AS SELECT 'zeros' AS key, hex(zeroblob(150000000)) AS value"
      " UNION ALL SELECT 'printf', printf('%.*c', 300000000, 'x');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  write_file(home_ / "notes.txt", "hello");

  // Twice as many endless look-ups as there are threads for them, all waiting at once.
  std::vector<std::future<Answer>> endless;
  for (int i = 0; i < 4; ++i)
    endless.push_back(
        std::async(std::launch::async, [&] { return lookup(crafted.string(), "endless", "key", "value", "k"); }));
  EXPECT_EQ(call("plugin_fs_read_text", R"({"path":)" + quoted((home_ / "notes.txt").string()) + "}"),
            ok(R"("hello")"));
  EXPECT_EQ(call("plugin_secret_get", R"({"pluginId":"com.example.a","name":"token"})"), ok("null"));
  EXPECT_TRUE(call("list_plugins").ok);
  // Those answered while the look-ups still ran: the look-ups' bound is 5 s.
  for (auto& f : endless) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (auto& f : endless) EXPECT_EQ(f.get(), error("sqlite query: the look-up took longer than 5000 ms"));

  const Answer at = lookup(crafted.string(), "sized", "key", "value", "at");
  ASSERT_TRUE(at.ok) << at.text.substr(0, 200);
  EXPECT_EQ(at.text.size(), plugins::kMaxReadLimit + 2);
  const Answer larger = error("sqlite query: the value is larger than " + limit + " bytes");
  EXPECT_EQ(lookup(crafted.string(), "sized", "key", "value", "past"), larger);
  EXPECT_EQ(lookup(crafted.string(), "built", "key", "value", "zeros"), larger);
  // SQLite's printf stops at its limit by itself and gives NULL: that is the bound's error too.
  EXPECT_EQ(lookup(crafted.string(), "built", "key", "value", "printf"), larger);
  EXPECT_EQ(call("plugin_fs_read_text", R"({"path":)" + quoted((home_ / "notes.txt").string()) + "}"),
            ok(R"("hello")"));
}

// A few KiB of schema whose views nest self-joins 15 deep (2^15 references to the table, within
// SQLite's own limit on them): preparing a look-up in it takes SQLite tens of seconds and hundreds
// of MiB, and then it refuses it. Look-ups in it are refused as the views are expanded, and
// meanwhile a look-up in another file, a file read and a secret answer; without the bound on names
// the time bound ends the preparing.
TEST_F(SqliteLookup, NestedViewsAreRefusedWhilePreparedAndHoldUpNoOtherFile) {
  const fs::path crafted = base_ / "nested.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(crafted.c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE t (key TEXT, value TEXT); INSERT INTO t VALUES ('k', 'v'); CREATE VIEW v0 AS "
      "SELECT * FROM t;";
  for (int i = 1; i <= 15; ++i)
    sql += "CREATE VIEW v" + std::to_string(i) + " AS SELECT a.key AS key, a.value AS value FROM v" +
           std::to_string(i - 1) + " a, v" + std::to_string(i - 1) + " b;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_LT(fs::file_size(crafted), 16u * 1024);
  write_file(home_ / "notes.txt", "hello");

  const Answer refused =
      error("sqlite query: the look-up's statement, its views expanded, names more than 10000 tables and columns");
  EXPECT_EQ(lookup(crafted.string(), "v15", "key", "value", "k"), refused);
  // A view of a few levels is looked up as a table is.
  EXPECT_EQ(lookup(crafted.string(), "v3", "key", "value", "k"), ok(R"("v")"));

  // Without the bound on names, more look-ups than the file may run at once, all waiting at once,
  // each ended by its time bound.
  const plugins::LookupBounds timed{std::chrono::milliseconds(2000), plugins::kMaxReadLimit, SIZE_MAX};
  const plugins::SqliteLookup q{crafted.string(), "v15", "key", "value", "k"};
  std::vector<std::future<util::Result<std::optional<std::string>>>> nested;
  for (int i = 0; i < 2; ++i)
    nested.push_back(std::async(std::launch::async, [&] { return plugins::sqlite_get_text(*env_, q, timed); }));
  EXPECT_EQ(get("theme"), ok(R"("dark")"));
  EXPECT_EQ(call("plugin_fs_read_text", R"({"path":)" + quoted((home_ / "notes.txt").string()) + "}"),
            ok(R"("hello")"));
  EXPECT_EQ(call("plugin_secret_get", R"({"pluginId":"com.example.a","name":"token"})"), ok("null"));
  for (auto& f : nested) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sqlite query: the look-up took longer than 2000 ms");
  }
  // Through the command, four at once in the crafted file (twice what it may run side by side):
  // each is refused, and a look-up in another file answers meanwhile.
  std::vector<std::future<Answer>> commands;
  for (int i = 0; i < 4; ++i)
    commands.push_back(
        std::async(std::launch::async, [&] { return lookup(crafted.string(), "v15", "key", "value", "k"); }));
  EXPECT_EQ(get("theme"), ok(R"("dark")"));
  for (auto& f : commands) EXPECT_EQ(f.get(), refused);
}

// printf() and format() in a view give what SQLite's own give, NULLs and empty texts included, and
// past the bound its error instead of NULL.
TEST_F(SqliteLookup, FormattedValuesKeepTheirMeaningUpToTheBound) {
  const fs::path crafted = base_ / "formatted.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(crafted.c_str(), &db), SQLITE_OK);
  const std::string limit = std::to_string(plugins::kMaxReadLimit);
  const std::string sql =
      "CREATE VIEW f AS SELECT 'plain' AS key, printf('%s-%d-%.2f', 'a', 7, 1.5) AS value"
      " UNION ALL SELECT 'format', format('%5s|%-3d|', 'ab', 4)"
      " UNION ALL SELECT 'empty', printf('')"
      " UNION ALL SELECT 'empty arg', printf('%s', NULL)"
      " UNION ALL SELECT 'null format', printf(NULL)"
      " UNION ALL SELECT 'no args', printf()"
      " UNION ALL SELECT 'quoted', printf('%q|%Q|%w', 'it''s', NULL, 'a\"b')"
      " UNION ALL SELECT 'repeated', printf('%.*c', 5, 'é')"
      " UNION ALL SELECT 'at', printf('%.*c', " +
      limit +
      ", 'x')"
      " UNION ALL SELECT 'past', printf('%.*c', " +
      limit +
      " + 1, 'x')"
      " UNION ALL SELECT 'format past', format('%*d', 300000000, 1);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  struct Case {
    std::string key;
    Answer answer;
  };
  const Answer larger = error("sqlite query: the value is larger than " + limit + " bytes");
  const std::vector<Case> cases = {
      {"plain", ok(R"("a-7-1.50")")}, {"format", ok(R"("   ab|4  |")")},
      {"empty", ok(R"("")")},  // SQLite's NULL, read as the empty text
      {"empty arg", ok(R"("")")},     {"null format", ok(R"("")")},
      {"no args", ok(R"("")")},       {"quoted", ok(R"("it''s|NULL|a\"\"b")")},
      {"repeated", ok(R"("ééééé")")}, {"past", larger},
      {"format past", larger},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(crafted.string(), "f", "key", "value", c.key), c.answer) << c.key;
  const Answer at = lookup(crafted.string(), "f", "key", "value", "at");
  EXPECT_TRUE(at.ok) << at.text.substr(0, 200);
  EXPECT_EQ(at.text.size(), plugins::kMaxReadLimit + 2);
}

TEST_F(SqliteLookup, TheConnectionRefusesWrites) {
  auto db = plugins::ReadOnlyDatabase::open(file_.string());
  ASSERT_TRUE(db) << db.error();
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db->handle(), "DELETE FROM ItemTable", nullptr, nullptr, &msg), SQLITE_READONLY);
  EXPECT_STREQ(msg, "attempt to write a readonly database");
  sqlite3_free(msg);
  EXPECT_FALSE(plugins::ReadOnlyDatabase::open((base_ / "fresh.db").string()));
  EXPECT_FALSE(fs::exists(base_ / "fresh.db"));
}

}  // namespace
}  // namespace plugins_test
