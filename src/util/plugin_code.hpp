// What a plug-in's approval covers: the bytes of its manifest and of every code file in its folder
// (the files the window serves as scripts), named by one digest. The back end lists the digest with
// the plug-in, and the window serves a plug-in's script only from bytes it has just hashed to the
// digest the page asks for, so what runs is what the user approved.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

inline constexpr std::string_view kPluginManifestFile = "manifest.json";

// By name: ".js", ".mjs" and ".cjs" files are the ones the window serves as scripts.
bool is_plugin_code_file(const std::filesystem::path& file);

struct PluginCode {
  std::string digest;               // lower-case hex
  std::optional<std::string> kept;  // the bytes of the file asked for, as hashed
};

// The digest of `manifest` (the manifest's bytes as read) and of every code file under `folder`,
// links not followed. With `keep` (a canonical path of a code file in the folder), also its bytes.
// Errors: the system's text for a file that cannot be read.
Result<PluginCode> hash_plugin_code(const std::filesystem::path& folder, std::string_view manifest,
                                    const std::filesystem::path* keep = nullptr);

// The same, reading the folder's manifest itself.
Result<PluginCode> hash_plugin_folder(const std::filesystem::path& folder, const std::filesystem::path* keep = nullptr);

}  // namespace util
