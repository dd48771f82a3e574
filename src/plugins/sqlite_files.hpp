// SQLite opens its files by name, which would undo the guard's open-then-check for a plug-in's
// lookup. While a SqliteFileScope lives on a thread, the unix VFS's open and stat calls made on that
// thread come here: the database is the descriptor the guard opened and judged, and a file SQLite
// keeps beside it (-wal, -shm) must turn out, once opened, to be exactly that name plus its suffix,
// a regular file with one name. Every other thread, and every other file, is untouched.
#pragma once
#include "platform/file_guard.hpp"

namespace plugins {

class SqliteFileScope {
 public:
  // Installs the hooks on first use; false when this SQLite cannot take them.
  static bool available();

  // `db` must outlive the scope; SQLite is to be given db.path() exactly.
  explicit SqliteFileScope(const platform::files::Opened& db);
  ~SqliteFileScope();
  SqliteFileScope(const SqliteFileScope&) = delete;
  SqliteFileScope& operator=(const SqliteFileScope&) = delete;
};

}  // namespace plugins
