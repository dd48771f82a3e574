/*
 * Copies bytes into an anonymous memory file and seals it; the receiving side maps it only once
 * the seals are confirmed. On success the new descriptor belongs to the caller, who closes it. A
 * mapping outlives the descriptor it came from and ends with unmap_bytes.
 */
#include "platform/linux/window/sealed_bytes.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform::linux_impl {

namespace {
// F_SEAL_SEAL freezes the set itself, so no seal can be added later.
constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
}

int sealed_bytes_file(std::string_view bytes, std::string* error) {
  int fd = ::memfd_create("vorpane-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *error = std::string("memfd_create: ") + std::strerror(errno);
    return -1;
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take only part of the bytes, so the loop moves on by what was taken.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("write: ") + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    *error = std::string("seal: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<MappedBytes> map_sealed_bytes(int fd) {
  int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & kSeals) != kSeals || ::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  MappedBytes m;
  m.size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file succeeds with null data, which unmap_bytes
  // skips.
  if (m.size == 0) return m;
  // Populated at once: megabytes taken page by page would fault thousands of times.
  void* p = ::mmap(nullptr, m.size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  m.data = p;
  return m;
}

void unmap_bytes(MappedBytes m) {
  if (m.data) ::munmap(const_cast<void*>(m.data), m.size);
}

}  // namespace platform::linux_impl
