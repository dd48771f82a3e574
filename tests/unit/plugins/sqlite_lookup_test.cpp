// The SQLite lookup: identifier checks before anything else, values by type, keys only bound, the
// deny-list, and a file that is opened read-only and never created.
#include <sqlite3.h>
#include <sys/stat.h>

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
    return call("plugin_sqlite_get_text", nlohmann::json({{"path", path},
                                                          {"table", table},
                                                          {"keyCol", key_col},
                                                          {"valueCol", value_col},
                                                          {"key", key}})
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
