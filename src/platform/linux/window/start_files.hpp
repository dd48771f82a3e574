// The files a start reads: the window host's and WebKit's libraries, their data and fonts. One
// start lists them and the next reads them ahead, so that a start with a cold page cache reads them
// in large requests side by side instead of page by page as the code first touches them.
#pragma once
#include <filesystem>

namespace platform::linux_impl {

// Where the list is kept: in the user's cache folder.
std::filesystem::path start_file_list();

// Asks the kernel to read every regular file the list names into the page cache; it returns at
// once and the kernel reads them while the start goes on. A missing list or file is skipped.
void read_ahead(const std::filesystem::path& list);
// The same from a thread of its own: opening the files may wait for the disk too.
void read_ahead_in_background(const std::filesystem::path& list);

// The regular files mapped by this process and its descendants, written to `list` (0600) when they
// differ from what it holds. Blocking.
void note_mapped_files(const std::filesystem::path& list);

}  // namespace platform::linux_impl
