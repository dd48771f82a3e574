#include <filesystem>
#include <optional>
#include <vector>

#include "platform/linux/window/web_host.hpp"
#include "util/plugin_code.hpp"

namespace platform::linux_impl {
namespace fs = std::filesystem;

namespace {

// The components of `real` below the canonical form of `root`, when it lies strictly under it.
std::optional<std::vector<fs::path>> below(const fs::path& real, const fs::path& root, fs::path& canonical_root) {
  std::error_code ec;
  canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  auto rit = canonical_root.begin();
  auto pit = real.begin();
  for (; rit != canonical_root.end() && pit != real.end(); ++rit, ++pit)
    if (*rit != *pit) return std::nullopt;
  if (rit != canonical_root.end() || pit == real.end()) return std::nullopt;
  return std::vector<fs::path>(pit, real.end());
}

}  // namespace

std::optional<fs::path> asset_path_in_scope(const fs::path& requested, const std::vector<fs::path>& roots) {
  if (requested.empty() || requested.is_relative()) return std::nullopt;
  std::error_code ec;
  // Symlinks resolved: a link inside the scope that points outside it is refused.
  fs::path real = fs::canonical(requested, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  fs::path r;
  for (const auto& root : roots)
    if (below(real, root, r)) return real;
  return std::nullopt;
}

util::Result<std::string> asset_script(const fs::path& real, const std::vector<fs::path>& roots,
                                       std::string_view digest) {
  fs::path r;
  for (const auto& root : roots) {
    auto rest = below(real, root, r);
    if (!rest) continue;
    // The folder right below the root, with the file somewhere inside it.
    if (rest->size() < 2) return util::err<std::string>("a script outside a plug-in folder is not served");
    const fs::path folder = r / rest->front();
    auto code = util::hash_plugin_folder(folder, &real);
    if (!code) return util::err<std::string>(code.error());
    if (digest.empty() || code->digest != digest || !code->kept)
      return util::err<std::string>("the plug-in's files changed since they were listed");
    return util::ok<std::string>(std::move(*code->kept));
  }
  return util::err<std::string>("not in scope");
}

}  // namespace platform::linux_impl
