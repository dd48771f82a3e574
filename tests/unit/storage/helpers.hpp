// Shared test helpers: a private temporary folder, a pool on a file in it with key files for
// secrets, and a dump of the schema that does not depend on how a table reached its form.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/linux/secrets/secret_store.hpp"
#include "storage/storage.hpp"

namespace storage_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorpane-storage-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Secrets kept in memory; `locked` makes every call fail the way a locked keyring does.
class MemorySecretStore : public platform::SecretStore {
 public:
  explicit MemorySecretStore(platform::SecretBackend b = platform::SecretBackend::KeyFile) : backend_(b) {}
  platform::SecretBackend backend() const override { return backend_; }
  util::Result<std::optional<std::string>> lookup(std::string_view name) override {
    std::lock_guard l(m_);
    if (locked) return {boost::system::in_place_error, "the keyring is locked"};
    auto it = items.find(std::string(name));
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  util::Result<void> store(std::string_view name, std::string_view, std::string_view secret) override {
    std::lock_guard l(m_);
    if (locked) return std::string("the keyring is locked");
    items[std::string(name)] = std::string(secret);
    return {};
  }
  util::Result<void> remove(std::string_view name) override {
    std::lock_guard l(m_);
    if (locked) return std::string("the keyring is locked");
    items.erase(std::string(name));
    return {};
  }
  bool locked = false;
  std::map<std::string, std::string> items;

 private:
  platform::SecretBackend backend_;
  std::mutex m_;
};

// Runs a script on the file with a plain connection (no pool, no migrations).
inline void run_sql(const std::filesystem::path& file, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

inline storage::Pool open_or_die(const std::filesystem::path& file, storage::DatabaseOptions options = {}) {
  if (!options.secrets) options.secrets = std::make_shared<MemorySecretStore>();
  auto pool = storage::sync::open_database(file, std::move(options));
  if (!pool) throw std::runtime_error(pool.error().text());
  return *pool;
}

// Rows of a query, each as its columns joined by '|' (NULL as "NULL").
inline std::vector<std::string> rows(const storage::Pool& pool, const std::string& sql) {
  auto r = pool.with_connection([&](storage::sql::Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    while (st.step()) {
      std::string line;
      for (int i = 0; i < st.column_count(); ++i) {
        if (i) line += "|";
        line += st.column_text(i).value_or("NULL");
      }
      out.push_back(line);
    }
    return out;
  });
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

// The schema as a text that compares tables by what they are: columns (sorted by name) with type,
// NOT NULL, default and key; unique and plain indexes by their columns; foreign keys.
inline std::string schema_dump(const storage::Pool& pool) {
  std::string out;
  for (const auto& table : rows(pool,
                                "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                "'sqlite_%' ORDER BY name")) {
    out += "table " + table + "\n";
    for (const auto& c : rows(pool, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                                        "') ORDER BY name")) {
      out += "  column " + c + "\n";
    }
    std::vector<std::string> idx;
    for (const auto& i : rows(pool, "SELECT name, \"unique\", origin FROM pragma_index_list('" + table + "')")) {
      auto name = i.substr(0, i.find('|'));
      std::string cols;
      for (const auto& col : rows(pool, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
        cols += (cols.empty() ? "" : ",") + col;
      }
      std::string shown = name.rfind("sqlite_autoindex_", 0) == 0 ? std::string("(auto)") : name;
      idx.push_back("  index " + shown + " " + i.substr(i.find('|') + 1) + " (" + cols + ")");
    }
    std::sort(idx.begin(), idx.end());
    for (const auto& i : idx) out += i + "\n";
    for (const auto& f :
         rows(pool, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')")) {
      out += "  foreign key " + f + "\n";
    }
  }
  for (const auto& i : rows(pool,
                            "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                            "ORDER BY name")) {
    out += "index " + i + "\n";
  }
  return out;
}

// Every row of every table, for "a second start changes nothing".
inline std::string content_dump(const storage::Pool& pool) {
  std::string out;
  for (const auto& t : {"devices", "pages", "buttons", "settings"}) {
    out += std::string("== ") + t + "\n";
    for (const auto& r : rows(pool, std::string("SELECT * FROM ") + t + " ORDER BY 1")) out += r + "\n";
  }
  return out;
}

}  // namespace storage_test
