// File reading with the system's error texts, shared by the folder and file services.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace plugins::io {

// The whole file, or its first `limit` + 1 bytes when it is longer (so a device or a file that keeps
// growing cannot exhaust memory). Error: the system's text.
util::Result<std::string> read_file(const std::filesystem::path& p, std::uint64_t limit);
// The same from an open descriptor.
util::Result<std::string> read_fd(int fd, std::uint64_t limit);
// The whole file as UTF-8 text, of at most `limit` bytes. Errors: the system's text, "the file holds
// more than {limit} bytes", "stream did not contain valid UTF-8".
util::Result<std::string> read_utf8_file(const std::filesystem::path& p, std::uint64_t limit);
// Milliseconds since the Unix epoch of the modification time; 0 before the epoch.
std::uint64_t mtime_ms(const struct stat& st);
// True when both files hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace plugins::io
