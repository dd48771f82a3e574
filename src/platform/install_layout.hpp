// Where the program's companion files are: in an installed tree they follow the GNU layout around
// the program's own folder (<prefix>/bin, <prefix>/libexec/vorpane, <prefix>/share/vorpane); in the
// build tree they sit beside the program.
#pragma once
#include <filesystem>
#include <optional>

namespace platform::install_layout {

// The program's own file, resolved through /proc/self/exe (empty when it cannot be read).
std::filesystem::path current_exe();

// The window host program: the installed one when it exists, else the one beside the program.
std::filesystem::path window_host_program();

// The fetch helper (util/fetch.hpp), found the same way.
std::filesystem::path fetch_program();

// The folder of the program's resources (it holds bundled-plugins/): the installed one, else the
// build tree's resources/ beside the program.
std::optional<std::filesystem::path> resource_dir();

}  // namespace platform::install_layout
