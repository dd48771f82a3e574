// Bytes handed to another process as a sealed memory file: the receiver maps them instead of
// reading them through a pipe, and the seals guarantee that they cannot change under it.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_impl {

// A memory file holding `bytes`, sealed against writes and resizing; -1 with `error` set on failure.
int sealed_bytes_file(std::string_view bytes, std::string* error);

// The bytes of a sealed memory file, mapped read-only. Empty for a file that is not sealed so.
struct MappedBytes {
  const void* data = nullptr;
  std::size_t size = 0;
};
std::optional<MappedBytes> map_sealed_bytes(int fd);
void unmap_bytes(MappedBytes m);

}  // namespace platform::linux_impl
