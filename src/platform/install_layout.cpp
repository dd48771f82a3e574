/*
 * Finds companion programs and resources by starting from the folder of the running executable,
 * not from the working folder or PATH. Each lookup tries the installed location first and then the
 * build tree's. The relative install paths are macros that the build can override.
 */
#include "platform/install_layout.hpp"

#include <system_error>

// Set by the build from its install directories, relative to the folder of the program.
#ifndef VORPANE_LIBEXEC_FROM_BIN
#define VORPANE_LIBEXEC_FROM_BIN "../libexec/vorpane"
#endif
#ifndef VORPANE_DATA_FROM_BIN
#define VORPANE_DATA_FROM_BIN "../share/vorpane"
#endif

namespace platform::install_layout {
namespace fs = std::filesystem;

fs::path current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

namespace {
fs::path companion(const char* name) {
  const fs::path dir = current_exe().parent_path();
  std::error_code ec;
  fs::path installed = (dir / VORPANE_LIBEXEC_FROM_BIN / name).lexically_normal();
  // With an error_code a missing file reads as false instead of throwing. The fallback is returned
  // unchecked, so a caller learns of a missing program only on using it.
  if (fs::is_regular_file(installed, ec)) return installed;
  return dir / name;
}
}  // namespace

fs::path window_host_program() { return companion("vorpane-window"); }

fs::path fetch_program() { return companion("vorpane-fetch"); }

std::optional<fs::path> resource_dir() {
  const fs::path dir = current_exe().parent_path();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  for (const fs::path& candidate : {dir / VORPANE_DATA_FROM_BIN, dir / "resources"}) {
    // The bundled-plugins folder is the proof of a resource folder; a candidate without it is
    // passed over.
    if (fs::is_directory(candidate / "bundled-plugins", ec)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace platform::install_layout
