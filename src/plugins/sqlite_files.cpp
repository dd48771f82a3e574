/*
 * Puts guarded_open and guarded_stat in place of the unix VFS's own calls for the whole process,
 * while a thread-local pointer decides what they do. install saves the original calls first, since
 * the guards pass other requests on to them. A SqliteFileScope sets its thread's pointer and its
 * end clears it, restoring no earlier one, so scopes on one thread must not nest.
 */
#include "plugins/sqlite_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

namespace plugins {
namespace {

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);

OpenCall g_open = nullptr;
StatCall g_stat = nullptr;
thread_local const platform::files::Opened* t_db = nullptr;

int refuse() {
  errno = EACCES;
  return -1;
}

bool is_exactly(int fd, const std::string& name) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  auto n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long result without saying so, so one that fills the buffer counts as no
  // match.
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf &&
         std::string_view(buf, static_cast<std::size_t>(n)) == name;
}

int guarded_open(const char* path, int flags, int mode) {
  const auto* db = t_db;
  if (!db) return g_open(path, flags, mode);
  const std::string& name = db->path().native();
  const std::string_view asked(path ? path : "");
  if (asked == name) {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT)) return refuse();
    // A duplicate, so that SQLite can close its descriptor while the one in db stays open.
    return ::fcntl(db->fd(), F_DUPFD_CLOEXEC, 3);  // SQLite keeps 0..2 free for the standard streams
  }
  if (!asked.starts_with(name)) return refuse();
  int fd = g_open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fd;
  struct stat st {};
  // O_NOFOLLOW covers just the last part of the path; comparing the descriptor's real name also
  // catches a link among the directories.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 || !is_exactly(fd, std::string(asked))) {
    ::close(fd);
    return refuse();
  }
  return fd;
}

int guarded_stat(const char* path, struct stat* out) {
  const auto* db = t_db;
  // Answers from the held descriptor, so the device and inode SQLite sees are those of the file
  // guarded_open hands it.
  if (db && path && db->path().native() == path) return ::fstat(db->fd(), out);
  return g_stat(path, out);
}

bool install() {
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return false;
  g_open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
  g_stat = reinterpret_cast<StatCall>(vfs->xGetSystemCall(vfs, "stat"));
  if (!g_open || !g_stat) return false;
  // Set once, before the first lookup; calls already under way on other threads see either entry,
  // and both behave the same outside a scope.
  return vfs->xSetSystemCall(vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_stat)) == SQLITE_OK &&
         vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open)) == SQLITE_OK;
}

}  // namespace

bool SqliteFileScope::available() {
  static const bool installed = install();
  return installed;
}

SqliteFileScope::SqliteFileScope(const platform::files::Opened& db) { t_db = &db; }

SqliteFileScope::~SqliteFileScope() { t_db = nullptr; }

}  // namespace plugins
