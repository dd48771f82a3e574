/*
 * Wraps a SQLite connection and keeps its prepared statements in a cache keyed by their exact
 * text. A `Statement` borrows its handle from the connection and gives it back when destroyed, so
 * it must not outlive that connection. The usual path is prepare, bind, step, then read columns
 * while a row is current. Row changes raise a flag on the connection, which stays up until
 * `take_layout_change` collects it.
 */
#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace storage::sql {

namespace {
// Rows of these tables make up the layout phones are shown.
void on_row_change(void* self, int, const char*, const char* table, sqlite3_int64) {
  // SQLite calls this in the middle of a statement, where the connection must not be used, so it
  // only sets a flag. A later rollback does not clear the flag.
  if (std::strcmp(table, "buttons") == 0 || std::strcmp(table, "pages") == 0 || std::strcmp(table, "settings") == 0)
    static_cast<Connection*>(self)->mark_layout_changed();
}
}  // namespace

Connection::Connection(const std::string& path, int busy_timeout_ms, FaultHook hook) : hook_(std::move(hook)) {
  // NOMUTEX leaves out SQLite's own locking: only one thread at a time may use this connection and
  // its statements.
  int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed;
    // it is null only when memory ran out.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  sqlite3_update_hook(db_, on_row_change, this);
  try {
    // WAL is kept in the file; foreign keys are per connection and must be set on each.
    auto mode = query_text("PRAGMA journal_mode=WAL");
    if (!mode || *mode != "wal") throw Error("could not switch the journal to WAL");
    exec_script("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the cleanup is repeated here.
    // Statements go first, because `sqlite3_close` refuses a connection that still has some.
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    cache_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close(db_);
}

void Connection::fail(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  throw Error(msg && *msg ? std::string(msg) : std::string(sqlite3_errstr(rc)));
}

std::string Connection::error_message() const { return sqlite3_errmsg(db_); }
// Counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT leaves the earlier number
// standing.
int Connection::changes() const { return sqlite3_changes(db_); }

Statement Connection::prepare(std::string_view sql) {
  if (hook_) {
    if (auto err = hook_(sql)) throw Error(*err);
  }
  auto it = cache_.find(std::string(sql));
  // If the same text is prepared again while its first statement is alive, the second gets its own
  // handle, which is finalized on release instead of cached.
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(this, it->second.stmt, true);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) fail(rc);
  // Blank or comment-only text compiles without an error but gives no statement.
  if (!stmt) throw Error("empty statement");
  if (it == cache_.end()) {
    cache_.emplace(std::string(sql), Cached{stmt, true});
    return Statement(this, stmt, true);
  }
  return Statement(this, stmt, false);
}

void Connection::exec_script(std::string_view sql) {
  if (hook_) {
    if (auto err = hook_(sql)) throw Error(*err);
  }
  char* err = nullptr;
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(msg);
  }
}

void Connection::release(sqlite3_stmt* stmt, bool cached) {
  if (!cached) {
    sqlite3_finalize(stmt);
    return;
  }
  // Resetting ends a query left half read, as `query_text` leaves one after its first row;
  // otherwise it could hold its read lock while cached.
  sqlite3_reset(stmt);
  // A reset keeps the bound values, so without this the next user could inherit a parameter it did
  // not bind.
  sqlite3_clear_bindings(stmt);
  for (auto& [sql, c] : cache_) {
    if (c.stmt == stmt) {
      c.in_use = false;
      return;
    }
  }
}

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) conn_->release(stmt_, cached_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const { return sqlite3_column_name(stmt_, i); }
Type Statement::column_type(int i) const { return static_cast<Type>(sqlite3_column_type(stmt_, i)); }

int Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (name == sqlite3_column_name(stmt_, i)) return i;
  }
  return -1;
}

std::optional<std::string> Statement::column_text(int i) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  // The text is fetched before its length, since fetching may convert the value and change its
  // byte count.
  const auto* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through the work.
Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.exec_script("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // Goes straight to SQLite, past the fault hook and without throwing, because this may run while
  // another error is unwinding.
  if (!done_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  conn_.exec_script("COMMIT");
  // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
  done_ = true;
}

}  // namespace storage::sql
