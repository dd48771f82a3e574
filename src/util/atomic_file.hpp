// Replacing a file so that a reader, or the disk after a crash, holds the old content or the new one,
// never a mix: the bytes go to a temporary file in the same folder, which is flushed to disk and
// renamed over the old file, and then the folder itself is flushed so the rename persists.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

struct AtomicWriteError {
  enum class Step { create, write, sync, replace } step;
  int code;                  // errno
  std::string text() const;  // the system's text for `code`
};

// The temporary file is created with `mode` and removed again on any failure; the old file stays.
Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode = 0600);

}  // namespace util
