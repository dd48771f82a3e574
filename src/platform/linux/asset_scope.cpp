/*
 * Resolves a requested absolute path and returns it only if it is a regular file below one of the
 * given root folders.
 */
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/linux/web_host.hpp"

namespace platform::linux_impl {
namespace fs = std::filesystem;

std::optional<fs::path> asset_path_in_scope(const fs::path& requested, const std::vector<fs::path>& roots) {
  if (requested.empty() || requested.is_relative()) return std::nullopt;
  std::error_code ec;
  // Symlinks resolved: a link inside the scope that points outside it is refused.
  fs::path real = fs::canonical(requested, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  for (const auto& root : roots) {
    fs::path r = fs::canonical(root, ec);
    if (ec) continue;
    auto rit = r.begin();
    auto pit = real.begin();
    // Compares whole path components, so "/srv/app" does not cover "/srv/app2/x", which a plain
    // string prefix would let through.
    for (; rit != r.end() && pit != real.end(); ++rit, ++pit)
      if (*rit != *pit) break;
    if (rit == r.end() && pit != real.end()) return real;
  }
  return std::nullopt;
}

}  // namespace platform::linux_impl
