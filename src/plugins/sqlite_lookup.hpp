// One text value read out of an SQLite file anywhere on the machine, for plug-ins: the first row
// whose key column equals the key. The file is opened read-only, per call, never created; the
// table and column names are checked to be plain identifiers and the key is only ever bound.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/environment.hpp"
#include "plugins/file_access.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace plugins {

struct SqliteLookup {
  std::string path;
  std::string table;
  std::string key_col;
  std::string value_col;
  std::string key;
};

// What one look-up may cost: the time from opening the file to the value (busy waits on another
// program's lock aside, which end after 5 s of their own), and the value's size, the file reads'.
struct LookupBounds {
  std::chrono::milliseconds time{5000};
  std::uint64_t max_bytes = kMaxReadLimit;
  // The tables, views and columns the statement may name, its views expanded: a plain look-up
  // names a few, a schema's own views some hundreds; views nested over each other name
  // exponentially many, and SQLite holds all of them (about half a KiB each) while it plans.
  std::size_t max_names = 10'000;
};

// True for a non-empty run of ASCII letters, digits and "_".
bool is_sqlite_identifier(std::string_view name);

// Errors, checked in this order: "invalid sqlite identifier", the path texts of resolve_read_path,
// "sqlite open: {e}", "sqlite query: {e}" (also for a value that is an integer, real or blob).
// A NULL value reads as the empty text; no row is none. Past a bound: "sqlite query: the look-up took
// longer than {ms} ms", "sqlite query: the value is larger than {n} bytes", "sqlite query: the
// look-up's statement, its views expanded, names more than {n} tables and columns".
util::Result<std::optional<std::string>> sqlite_get_text(const PluginEnvironment& env, const SqliteLookup& q,
                                                         const LookupBounds& bounds = {});

// A read-only connection to an existing file named without links (busy time-out 5 s). Error: SQLite's text.
class ReadOnlyDatabase {
 public:
  static util::Result<ReadOnlyDatabase> open(const std::string& path);
  ReadOnlyDatabase(ReadOnlyDatabase&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  ReadOnlyDatabase& operator=(ReadOnlyDatabase&&) = delete;
  ~ReadOnlyDatabase();
  sqlite3* handle() const { return db_; }

 private:
  explicit ReadOnlyDatabase(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace plugins
