/*
 * Finds embedded web files by exact path and unpacks them with zlib; any zlib error or a length
 * other than the recorded one gives none.
 */
#include "platform/web_assets.hpp"

#include <zlib.h>

namespace platform {

const EmbeddedAsset* find_asset(std::string_view path) {
  // The empty path also means the index page.
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : embedded_assets())
    if (a.path == path) return &a;
  return nullptr;
}

std::optional<std::string> inflate_asset(const EmbeddedAsset& asset) {
  std::string out(asset.raw_size, '\0');
  uLongf len = static_cast<uLongf>(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, asset.data, static_cast<uLong>(asset.size)) != Z_OK ||
      len != asset.raw_size)
    return std::nullopt;
  return out;
}

}  // namespace platform
