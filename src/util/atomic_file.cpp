/*
 * Builds the new content under a temporary name and reports the first step that failed with its
 * errno. Until the rename the target is untouched, and failures after creation share one cleanup
 * path.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace util {

std::string AtomicWriteError::text() const { return std::strerror(code); }

Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode) {
  using Step = AtomicWriteError::Step;
  std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // For "/a/cfg" the pattern is "/a/.cfg.tmp-XXXXXX"; `mkostemp` writes the real name into `tmp`.
  // Sharing the folder matters because a rename cannot cross file systems.
  std::string tmp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return AtomicWriteError{Step::create, errno};
  // `err` is taken by value, so the cleanup calls cannot overwrite the errno being reported.
  auto fail = [&](Step step, int err) -> Result<void, AtomicWriteError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return AtomicWriteError{step, err};
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(Step::create, errno);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EIO stands in.
    if (n <= 0) return fail(Step::write, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(Step::sync, errno);
  int closed = ::close(fd);
  // Cleared even if closing failed, so `fail` does not close the descriptor twice.
  fd = -1;
  if (closed != 0) return fail(Step::write, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Step::replace, errno);
  // Without this the rename may be lost in a crash, leaving the old file (or none) behind.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace util
