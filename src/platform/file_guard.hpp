// Reading a file that a page names, without letting the name decide what is read: the path is
// opened first (no link followed by the kernel: openat2 with RESOLVE_NO_SYMLINKS, else one
// O_NOFOLLOW step per component with links resolved by us), and what was opened is then judged by
// its own metadata and its /proc/self/fd path against a deny-list of credential folders. A
// component swapped for a link between two steps can change what is opened, never what is allowed.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform::files {

namespace fs = std::filesystem;

// What the UI is told of a path the deny-list refuses.
inline constexpr std::string_view kDeniedText = "path is in sensitive deny-list";

// The folders the deny-list is built from. Every home-relative entry is denied beneath each home,
// every XDG-relative entry beneath each XDG base folder given and beneath each home's default one.
struct GuardFolders {
  std::vector<fs::path> homes;  // the account's home, and $HOME when it differs
  std::vector<fs::path> config_homes, data_homes, cache_homes, state_homes;  // from the environment
  std::optional<fs::path> app_data;  // the program's data folder; its "plugins" folder stays readable
  std::vector<fs::path> files;       // credential files the environment names ($XAUTHORITY, $KRB5CCNAME)

  // The account's home, $HOME, the XDG base folders and credential files of the environment and the
  // program's data folder.
  static GuardFolders desktop();
};

class DenyList {
 public:
  explicit DenyList(const GuardFolders& folders);
  // True when `path` (lexically normalised, lower-cased, "/" separators) is a denied path or lies
  // beneath one, is a shell history of a home (".*_history") or a Kerberos ticket cache anywhere.
  bool denies(const fs::path& path) const;
  // True when a regular file with more than one name could be another name of a home file: it lies in
  // a home, or it is the user's own on a home's file system.
  bool denies_links(const fs::path& path, const struct stat& st) const;

 private:
  struct Entry {
    std::string prefix;
    std::string except;  // a folder beneath `prefix` that stays readable, or ""
  };
  std::vector<Entry> denied_;
  std::vector<std::string> homes_;
  std::vector<dev_t> home_devices_;
};

// An opened path: the descriptor, its metadata and the path the kernel reports for it.
class Opened {
 public:
  Opened() = default;
  Opened(int fd, struct stat st, fs::path path) : fd_(fd), st_(st), path_(std::move(path)) {}
  ~Opened();
  Opened(Opened&& o) noexcept;
  Opened& operator=(Opened&& o) noexcept;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  int fd() const { return fd_; }
  const struct stat& stat() const { return st_; }
  const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  struct stat st_ {};
  fs::path path_;
};

struct OpenFailure {
  bool denied = false;  // the deny-list refused what was opened
  std::string text;     // the system's text when not denied
};

enum class Access {
  metadata,  // an O_PATH descriptor: for metadata only, nothing is opened for reading
  read,      // readable, non-blocking (a FIFO without a writer reads as empty), no controlling tty
};

// Opens `path` (relative paths against the working folder), following links only through our own
// resolution, and judges the result: under /proc or /sys, in the deny-list, or a multi-link file
// of a home is refused (`denied`); otherwise a system error text such as "No such file or directory".
boost::system::result<Opened, OpenFailure> open_checked(std::string_view path, const DenyList& deny,
                                                        Access access = Access::read);

}  // namespace platform::files
