// The web UI's files compiled into the program, zlib-compressed, served to the web view from memory.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;  // zlib stream
  std::size_t size;
  std::size_t raw_size;
};

// Every embedded file (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// 'sha256-...' sources of the page's inline scripts, for the content security policy.
const char* embedded_inline_script_hashes();

// The asset at `path` ("/" means "/index.html"), or null.
const EmbeddedAsset* find_asset(std::string_view path);

// The file's bytes, inflated; none when the stream is damaged.
std::optional<std::string> inflate_asset(const EmbeddedAsset& asset);

}  // namespace platform
