// The file services offered to plug-ins: a file's text or bytes, one path's metadata, the matches
// of a glob pattern and the home folder. One check of our own guards them: each path is opened
// first and what was opened is judged against a deny-list of credential folders and files (SSH,
// cloud and GPG keys, keyrings, browser profiles, this program's data, logs and web view cache,
// /proc, /sys, ...) by whole path components (platform/file_guard.hpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/environment.hpp"
#include "util/result.hpp"

namespace plugins {

inline constexpr std::uint64_t kDefaultReadLimit = 5u * 1024 * 1024;
inline constexpr std::uint64_t kMaxReadLimit = 64u * 1024 * 1024;

struct PluginFileInfo {
  std::string path;
  std::uint64_t size = 0;  // 0 for a folder
  std::uint64_t mtime_ms = 0;
  bool is_dir = false;
  friend bool operator==(const PluginFileInfo&, const PluginFileInfo&) = default;
};

// The deny-list of one environment: the home folder, the folders of `also_denied` and the data
// folder (its "plugins" folder excepted). Built once per call.
platform::files::DenyList deny_list(const PluginEnvironment& env);

bool is_sensitive_path(const PluginEnvironment& env, const fs::path& path);

// The canonical path of an existing file as opened, unless it is denied.
// Errors: "canonicalize: {e}", "path is in sensitive deny-list".
util::Result<fs::path> resolve_read_path(const PluginEnvironment& env, std::string_view path);
// The same check, keeping the file the check opened (for reading) so that nothing reopens it by name.
util::Result<platform::files::Opened> open_read_path(const PluginEnvironment& env, std::string_view path);

// Limit: `max_bytes` capped at 64 MiB, else 5 MiB. Errors: those of resolve_read_path, "stat: {e}",
// "file size {size} exceeds maxBytes {limit}", "read: {e}" (invalid UTF-8 included, for text).
util::Result<std::string> read_text(const PluginEnvironment& env, std::string_view path,
                                    std::optional<std::uint64_t> max_bytes);
// The bytes unchanged, in a string.
util::Result<std::string> read_bytes(const PluginEnvironment& env, std::string_view path,
                                     std::optional<std::uint64_t> max_bytes);

// None when the path does not resolve or its metadata cannot be read; a denied path is an error.
util::Result<std::optional<PluginFileInfo>> stat_path(const PluginEnvironment& env, std::string_view path);

// What one glob may cost: the matches it answers and the time it walks.
struct GlobBounds {
  std::size_t max_entries = 100'000;
  std::chrono::milliseconds time{10'000};
};

struct GlobAnswer {
  std::vector<PluginFileInfo> entries;
  // Set when a bound cut the walk short: "the walk was cut after {n} entries" or "the walk was cut
  // after {s} s, at {n} entries"; `entries` are then the matches found so far.
  std::optional<std::string> cut;
};

// The matches of `pattern` (see plugins/glob.hpp) that are readable and not denied, sorted by path
// text byte by byte. Error: "invalid pattern: {e}".
util::Result<GlobAnswer> glob_files(const PluginEnvironment& env, std::string_view pattern,
                                    const GlobBounds& bounds = {});

// Error: "no home dir".
util::Result<std::string> home_dir_text(const PluginEnvironment& env);

}  // namespace plugins
