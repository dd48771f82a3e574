#include "plugins/sqlite_lookup.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/file_access.hpp"
#include "plugins/sqlite_files.hpp"
#include "plugins/text.hpp"

namespace plugins {

namespace {

using Out = std::optional<std::string>;

util::Result<Out> fail(std::string text) { return util::err<Out>(std::move(text)); }

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

using Clock = std::chrono::steady_clock;

struct Deadline {
  Clock::time_point at;
  std::size_t max_names;
  bool met = false;
  std::size_t names = 0;  // tables, views and columns the statements prepared so far have named
  bool now_past() { return met = met || Clock::now() >= at; }
};

// Asked every few thousand steps of the engine: a statement past its deadline is interrupted.
int past_deadline(void* deadline) { return static_cast<Deadline*>(deadline)->now_past() ? 1 : 0; }

// Asked for every table, view and column a statement names while it is prepared, which the
// progress handler is not: a view nested many times over is refused as it is expanded, rather
// than planned for as long and in as much memory as it takes.
int deny_past_bounds(void* deadline, int, const char*, const char*, const char*, const char*) {
  auto* d = static_cast<Deadline*>(deadline);
  return ++d->names > d->max_names || d->now_past() ? SQLITE_DENY : SQLITE_OK;
}

// SQLite's printf() and format() give NULL, telling no one, for a text past the length limit; a
// look-up would return that as the empty text. These stand in for them on a look-up's connection:
// the built-in function runs on a connection in memory with the same limit, and a NULL it gives
// for a format that is not NULL is told from a real one by formatting once more behind one more
// character, which an empty text survives and a text past the limit does not.
class BoundedPrintf {
 public:
  explicit BoundedPrintf(int limit) : limit_(limit) {}
  ~BoundedPrintf() {
    for (auto& [n, st] : statements_) sqlite3_finalize(st);
    if (mem_) sqlite3_close_v2(mem_);
  }
  BoundedPrintf(const BoundedPrintf&) = delete;
  BoundedPrintf& operator=(const BoundedPrintf&) = delete;

  // Installs both names on `db`; false when SQLite refuses them.
  bool install(sqlite3* db) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    for (const char* name : {"printf", "format"})
      if (sqlite3_create_function_v2(db, name, -1, kFlags, this, &BoundedPrintf::call, nullptr, nullptr, nullptr) !=
          SQLITE_OK)
        return false;
    return true;
  }

 private:
  static void call(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    static_cast<BoundedPrintf*>(sqlite3_user_data(ctx))->format(ctx, argc, argv);
  }

  void format(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    sqlite3_stmt* st = statement(argc);
    if (!st) return sqlite3_result_error_nomem(ctx);
    for (int i = 0; i < argc; ++i) sqlite3_bind_value(st, i + 1, argv[i]);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
      sqlite3_reset(st);
      return;
    }
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) return sqlite3_result_error(ctx, sqlite3_errmsg(mem_), -1);
    const auto* fmt = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string marked = "x" + std::string(fmt ? fmt : "");
    sqlite3_bind_text(st, 1, marked.data(), static_cast<int>(marked.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    const bool real_null = rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL;
    sqlite3_reset(st);
    if (real_null) return sqlite3_result_null(ctx);
    sqlite3_result_error_toobig(ctx);
  }

  // "SELECT printf(?1, ..., ?n)" on the connection in memory, opened on first use.
  sqlite3_stmt* statement(int argc) {
    if (auto it = statements_.find(argc); it != statements_.end()) return it->second;
    if (!mem_) {
      if (sqlite3_open_v2(":memory:", &mem_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return nullptr;
      sqlite3_limit(mem_, SQLITE_LIMIT_LENGTH, limit_);
    }
    std::string sql = "SELECT printf(?1";
    for (int i = 2; i <= argc; ++i) sql += ", ?" + std::to_string(i);
    sql += ")";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(mem_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return nullptr;
    statements_.emplace(argc, st);
    return st;
  }

  const int limit_;
  sqlite3* mem_ = nullptr;
  std::map<int, sqlite3_stmt*> statements_;
};

// SQLite compares names case-insensitively in ASCII.
std::string lower(std::string w) {
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return w;
}

// The words of an SQL text that may name a table or view, lower-cased: bare words and quoted
// identifiers; string literals and comments are left out.
std::vector<std::string> name_words(std::string_view sql) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    auto word_char = [](char x) {
      return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9') || x == '_' || x == '$' ||
             static_cast<unsigned char>(x) >= 0x80;
    };
    if (word_char(c)) {
      std::size_t j = i;
      while (j < sql.size() && word_char(sql[j])) ++j;
      out.push_back(lower(std::string(sql.substr(i, j - i))));
      i = j;
    } else if (c == '"' || c == '`' || c == '[' || c == '\'') {
      const char close = c == '[' ? ']' : c;
      std::string w;
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (sql[j] != close) {
          w += sql[j];
        } else if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
          w += close;  // a doubled quote
          ++j;
        } else {
          break;
        }
      }
      if (c != '\'') out.push_back(lower(std::move(w)));
      i = j + 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      ++i;
    }
  }
  return out;
}

// How many tables `table` stands for once its views are expanded, counted from the views' texts
// (every mention of a view counts as what that view stands for, so the count is never below what
// SQLite would expand), stopping past `max`. SQLite expands all of them before the authorizer
// hears of any, at about 2 KiB each: views nested over each other are refused here, unexpanded.
std::optional<std::size_t> expanded_size(sqlite3* db, const std::string& table, std::size_t max) {
  std::map<std::string, std::vector<std::string>> views;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_schema WHERE type = 'view'", -1, &raw, nullptr) != SQLITE_OK)
    return std::nullopt;
  std::unique_ptr<sqlite3_stmt, Finalize> st(raw);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    if (!name || !sql) continue;
    views[lower(name)] = name_words(sql);
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  std::map<std::string, std::size_t> sizes;  // in progress: 0, so that a view naming itself adds nothing
  std::function<std::size_t(const std::string&)> size_of = [&](const std::string& name) -> std::size_t {
    auto v = views.find(name);
    if (v == views.end()) return 1;
    if (auto known = sizes.find(name); known != sizes.end()) return known->second;
    sizes[name] = 0;
    const std::size_t cap = max == SIZE_MAX ? max : max + 1;
    std::size_t n = 1;
    for (const auto& w : v->second) {
      if (!views.count(w)) continue;
      n += std::min(size_of(w), cap - n);
      if (n == cap) break;
    }
    return sizes[name] = n;
  };
  return size_of(lower(table));
}

// The engine's text, or what the bound that stopped it says.
std::string failure(sqlite3* db, int rc, const LookupBounds& bounds, const Deadline& deadline) {
  if ((rc & 0xff) == SQLITE_TOOBIG) return "the value is larger than " + std::to_string(bounds.max_bytes) + " bytes";
  if (deadline.names > bounds.max_names)
    return "the look-up's statement, its views expanded, names more than " + std::to_string(bounds.max_names) +
           " tables and columns";
  if ((rc & 0xff) == SQLITE_INTERRUPT || deadline.met)
    return "the look-up took longer than " + std::to_string(bounds.time.count()) + " ms";
  return sqlite3_errmsg(db);
}

}  // namespace

bool is_sqlite_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

ReadOnlyDatabase::~ReadOnlyDatabase() {
  if (db_) sqlite3_close_v2(db_);
}

util::Result<ReadOnlyDatabase> ReadOnlyDatabase::open(const std::string& path) {
  sqlite3* db = nullptr;
  // Read-only and never created: a lookup can neither change another program's file nor leave one.
  // No link in the name either: the name SQLite works with is the one given.
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, "unix");
  if (rc != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return util::err<ReadOnlyDatabase>(std::move(e));
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return ReadOnlyDatabase(db);
}

util::Result<Out> sqlite_get_text(const PluginEnvironment& env, const SqliteLookup& q, const LookupBounds& bounds) {
  for (const std::string* id : {&q.table, &q.key_col, &q.value_col})
    if (!is_sqlite_identifier(*id)) return fail("invalid sqlite identifier");
  auto file = open_read_path(env, q.path);
  if (!file) return fail(file.error());
  // Only a regular file: opening a named pipe would wait for a writer forever.
  if (!S_ISREG(file->stat().st_mode) || !SqliteFileScope::available())
    return fail("sqlite open: unable to open database file");
  // SQLite reads the file that was checked, whatever its name leads to by now.
  SqliteFileScope scope(*file);
  auto db = ReadOnlyDatabase::open(file->path().string());
  if (!db) return fail("sqlite open: " + db.error());
  // A crafted file (a view over an endless recursion, a value built to any size) must neither hold
  // the thread nor fill the memory: the engine stops at the deadline and refuses longer values
  // while it builds them, before anything is copied.
  Deadline deadline{Clock::now() + bounds.time, bounds.max_names};
  sqlite3_progress_handler(db->handle(), 1000, past_deadline, &deadline);
  sqlite3_set_authorizer(db->handle(), deny_past_bounds, &deadline);
  // A little above the bound, since SQLite applies it to a whole row and to a text with its
  // terminating zero; the value itself is checked against the bound below.
  const int length_limit = static_cast<int>(bounds.max_bytes + (1u << 20));
  sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, length_limit);
  BoundedPrintf printf_within(length_limit);  // outlives every statement of `db`, declared after it
  if (!printf_within.install(db->handle())) return fail("sqlite open: " + std::string(sqlite3_errmsg(db->handle())));
  // Opening is lazy: read the schema now so that a file that is no database fails as an open.
  if (int rc = sqlite3_exec(db->handle(), "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
      rc != SQLITE_OK)
    return fail("sqlite open: " + failure(db->handle(), rc, bounds, deadline));

  if (auto n = expanded_size(db->handle(), q.table, bounds.max_names); n && *n > bounds.max_names) {
    deadline.names = *n;
    return fail("sqlite query: " + failure(db->handle(), SQLITE_AUTH, bounds, deadline));
  }

  const std::string sql = "SELECT " + q.value_col + " FROM " + q.table + " WHERE " + q.key_col + " = ? LIMIT 1";
  sqlite3_stmt* raw = nullptr;
  if (int rc = sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK)
    return fail("sqlite query: " + failure(db->handle(), rc, bounds, deadline));
  std::unique_ptr<sqlite3_stmt, Finalize> st(raw);
  sqlite3_bind_text(raw, 1, q.key.data(), static_cast<int>(q.key.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return Out{};
  if (rc != SQLITE_ROW) return fail("sqlite query: " + failure(db->handle(), rc, bounds, deadline));
  switch (sqlite3_column_type(raw, 0)) {
    case SQLITE_NULL:
      return Out(std::string());
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 0));
      if (size > bounds.max_bytes)
        return fail("sqlite query: " + failure(db->handle(), SQLITE_TOOBIG, bounds, deadline));
      std::string value(p ? p : "", size);
      if (!text::is_valid_utf8(value)) return fail("sqlite query: the value is not valid UTF-8 text");
      return Out(std::move(value));
    }
    case SQLITE_INTEGER:
      return fail("sqlite query: the value is an INTEGER, not TEXT");
    case SQLITE_FLOAT:
      return fail("sqlite query: the value is a REAL, not TEXT");
    default:
      return fail("sqlite query: the value is a BLOB, not TEXT");
  }
}

}  // namespace plugins
