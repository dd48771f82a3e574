// Bytes handed over as a sealed memory file: the receiver maps exactly what was written, nobody
// can change them afterwards, and a file that is not sealed so is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/window/sealed_bytes.hpp"

namespace {
using namespace platform::linux_impl;

// Test bytes go into a sealed file and are mapped back through its descriptor, then a sealed file
// is put through each way of changing it, and files with too few seals are offered to the mapping.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The bytes run 7, 138, 13 and so on, repeating only after 256, so shifted or missing data shows
  // up.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

TEST(SealedBytes, TheReceiverMapsExactlyWhatWasWritten) {
  // Empty, one byte, either side of 4096, and 5 MiB.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4097}, std::size_t{5} << 20}) {
    const std::string bytes = pattern(n);
    std::string error;
    int fd = sealed_bytes_file(bytes, &error);
    ASSERT_GE(fd, 0) << error;
    auto m = map_sealed_bytes(fd);
    ASSERT_TRUE(m) << n;
    ASSERT_EQ(m->size, n);
    if (n) {
      EXPECT_EQ(std::memcmp(m->data, bytes.data(), n), 0) << n;
    }
    unmap_bytes(*m);
    ::close(fd);
  }
}

TEST(SealedBytes, NobodyCanChangeThemAfterwards) {
  std::string error;
  int fd = sealed_bytes_file("abc", &error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_LT(::write(fd, "x", 1), 0);
  EXPECT_NE(::ftruncate(fd, 1), 0);
  // Growing is tried as well as shrinking: the file holds 3 bytes.
  EXPECT_NE(::ftruncate(fd, 4096), 0);
  EXPECT_EQ(::mmap(nullptr, 3, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  // Adding no seals at all still fails once F_SEAL_SEAL is set.
  EXPECT_NE(::fcntl(fd, F_ADD_SEALS, 0), 0) << "the seals themselves are sealed";
  ::close(fd);
}

TEST(SealedBytes, AFileThatCouldStillChangeIsRefused) {
  // Without MFD_ALLOW_SEALING the later F_ADD_SEALS would fail.
  int open = ::memfd_create("open", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::write(open, "abc", 3), 3);
  EXPECT_FALSE(map_sealed_bytes(open)) << "no seals";
  // These fix the size but not the contents.
  ASSERT_EQ(::fcntl(open, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  EXPECT_FALSE(map_sealed_bytes(open)) << "still writable";
  ::close(open);
  EXPECT_FALSE(map_sealed_bytes(-1));
}

}  // namespace
