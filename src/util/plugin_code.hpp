// What a plug-in's approval covers: the bytes of its manifest and of every code file in its folder
// (the files the window serves as scripts), named by one digest. The back end lists the digest with
// the plug-in, and the window serves a plug-in's script only from bytes it has just hashed to the
// digest the page asks for, so what runs is what the user approved. A folder past the bounds below
// has no digest: it is never listed, so never approved nor served.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

inline constexpr std::string_view kPluginManifestFile = "manifest.json";
// What a listing reads of one plug-in folder at most: its manifest, and its code files together.
inline constexpr std::uint64_t kMaxPluginManifestBytes = 1u << 20;
inline constexpr std::uint64_t kMaxPluginCodeBytes = 64u << 20;
// How the error past kMaxPluginCodeBytes begins.
inline constexpr std::string_view kPluginCodeTooLarge = "code files hold ";

// By name: ".js", ".mjs" and ".cjs" files are the ones the window serves as scripts.
bool is_plugin_code_file(const std::filesystem::path& file);

struct PluginCode {
  std::string digest;               // lower-case hex
  std::optional<std::string> kept;  // the bytes of the file asked for, as hashed
};

// One code file's digest (lower-case hex of its bytes). Error: the system's text.
Result<std::string> plugin_file_digest(const std::filesystem::path& file);
// Where a digest of a file not kept comes from: plugin_file_digest, or a cache that answers for it.
using FileDigest = std::function<Result<std::string>(const std::filesystem::path&)>;

// The digest of `manifest` (the manifest's bytes as read) and of every code file under `folder`,
// links not followed. With `keep` (a canonical path of a code file in the folder), also its bytes,
// always read from the file. Errors: the system's text for a file that cannot be read, "code files
// hold {n} bytes, more than {bound}" past kMaxPluginCodeBytes (nothing is read then).
Result<PluginCode> hash_plugin_code(const std::filesystem::path& folder, std::string_view manifest,
                                    const std::filesystem::path* keep = nullptr, const FileDigest* digest = nullptr);

// The same, reading the folder's manifest itself. Error also: "manifest.json holds more than {bound}
// bytes" past kMaxPluginManifestBytes.
Result<PluginCode> hash_plugin_folder(const std::filesystem::path& folder, const std::filesystem::path* keep = nullptr);

}  // namespace util
