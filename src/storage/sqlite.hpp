// A thin RAII layer over the SQLite C API: connections, prepared statements (cached per
// connection), bound parameters and transactions. Failures throw `sql::Error`; the pool turns them
// into `StorageError::Database` at its boundary, so callers of storage only ever see values.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace storage::sql {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SQLite's column kinds.
enum class Type { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// Called with each statement's text before it is prepared; a returned message fails that statement.
// Used by tests to interrupt a migration at a chosen statement.
using FaultHook = std::function<std::optional<std::string>(std::string_view sql)>;

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps to the end, ignoring rows.
  void run();

  int column_count() const;
  std::string column_name(int i) const;
  Type column_type(int i) const;
  // -1 when no column of the result has that name.
  int column_index(std::string_view name) const;
  std::optional<std::string> column_text(int i) const;  // none for NULL
  std::int64_t column_int64(int i) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool cached);
  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

class Connection {
 public:
  // Opens (creating) the file, WAL journal, foreign keys on, busy time-out in milliseconds.
  Connection(const std::string& path, int busy_timeout_ms, FaultHook hook = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement from this connection's cache (or a fresh one when the cached one is in use).
  Statement prepare(std::string_view sql);

  // Whether rows of pages, buttons or settings changed since the last call (the pool asks when
  // the connection comes back, so that caches of the layout see the change).
  bool take_layout_change() { return std::exchange(layout_changed_, false); }
  void mark_layout_changed() { layout_changed_ = true; }

  // Runs a statement with the given parameters to its end; returns the number of changed rows.
  template <class... A>
  int execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    st.run();
    return changes();
  }
  // The first column of the first row as text, or none (no row, or NULL).
  template <class... A>
  std::optional<std::string> query_text(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.column_text(0);
  }
  // The first column of the first row as an integer (a query that returns no row is an error).
  template <class... A>
  std::int64_t query_int64(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) throw Error("query returned no row");
    return st.column_int64(0);
  }
  // Runs one or more statements without parameters.
  void exec_script(std::string_view sql);

  int changes() const;
  std::string error_message() const;
  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  void release(sqlite3_stmt* stmt, bool cached);
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_ = nullptr;
  FaultHook hook_;
  bool layout_changed_ = false;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Cached> cache_;
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace storage::sql
