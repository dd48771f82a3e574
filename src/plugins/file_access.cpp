/*
 * Reads files, describes paths and expands glob patterns for plug-ins, with the deny-list applied
 * on the way to each of them. Reads go through open_guarded into read_limited, which takes size
 * and bytes from the descriptor the check opened, so the file judged is the file read. stat_path
 * and glob_files call the guard themselves, because they treat its failures differently. No state
 * is kept between calls: the deny-list is built anew from the environment.
 */
#include "plugins/file_access.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "plugins/glob.hpp"
#include "plugins/io.hpp"
#include "plugins/text.hpp"

namespace plugins {

namespace {

using util::err;
using util::ok;

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.string()); }

// Opens `path` through the guard; its failures in this service's words.
util::Result<platform::files::Opened> open_guarded(const PluginEnvironment& env, std::string_view path,
                                                   platform::files::Access access) {
  auto o = platform::files::open_checked(path, deny_list(env), access);
  if (!o)
    return err<platform::files::Opened>(o.error().denied ? "path is in sensitive deny-list"
                                                         : "canonicalize: " + o.error().text);
  return ok(std::move(*o));
}

// No request gives 5 MiB, a request for 100 MiB is cut to 64 MiB, and a request for 0 stays 0, so
// that only an empty file passes.
std::uint64_t effective_limit(std::optional<std::uint64_t> max_bytes) {
  return max_bytes ? std::min(*max_bytes, kMaxReadLimit) : kDefaultReadLimit;
}

util::Result<std::string> read_limited(const PluginEnvironment& env, std::string_view path,
                                       std::optional<std::uint64_t> max_bytes) {
  auto file = open_guarded(env, path, platform::files::Access::read);
  if (!file) return err<std::string>(file.error());
  const std::uint64_t limit = effective_limit(max_bytes);
  auto too_big = [limit](std::uint64_t size) {
    return err<std::string>("file size " + std::to_string(size) + " exceeds maxBytes " + std::to_string(limit));
  };
  const auto size = static_cast<std::uint64_t>(file->stat().st_size);
  if (size > limit) return too_big(size);
  auto r = io::read_fd(file->fd(), limit);
  if (!r) return err<std::string>("read: " + r.error());
  // Grew past the limit since the size test (or a device without a size).
  if (r->size() > limit) return too_big(r->size());
  return r;
}

}  // namespace

platform::files::DenyList deny_list(const PluginEnvironment& env) {
  // Works on a copy of `also_denied`: the home folder goes in front of its homes, and its
  // `app_data` is dropped so that only the folder this environment's own `app_data_dir` answers
  // takes that place.
  platform::files::GuardFolders folders = env.also_denied;
  if (env.home_dir) folders.homes.insert(folders.homes.begin(), *env.home_dir);
  folders.app_data.reset();
  if (env.app_data_dir)
    if (auto data = env.app_data_dir()) folders.app_data = *data;
  return platform::files::DenyList(folders);
}

bool is_sensitive_path(const PluginEnvironment& env, const fs::path& path) { return deny_list(env).denies(path); }

util::Result<fs::path> resolve_read_path(const PluginEnvironment& env, std::string_view path) {
  auto file = open_guarded(env, path, platform::files::Access::metadata);
  if (!file) return err<fs::path>(file.error());
  return ok<fs::path>(file->path());
}

util::Result<platform::files::Opened> open_read_path(const PluginEnvironment& env, std::string_view path) {
  return open_guarded(env, path, platform::files::Access::read);
}

util::Result<std::string> read_text(const PluginEnvironment& env, std::string_view path,
                                    std::optional<std::uint64_t> max_bytes) {
  auto r = read_limited(env, path, max_bytes);
  // Tested on the whole content once the limit has passed, so an oversized file is reported by its
  // size whatever its encoding.
  if (r && !text::is_valid_utf8(*r)) return err<std::string>("read: stream did not contain valid UTF-8");
  return r;
}

util::Result<std::string> read_bytes(const PluginEnvironment& env, std::string_view path,
                                     std::optional<std::uint64_t> max_bytes) {
  return read_limited(env, path, max_bytes);
}

namespace {

// "10 s", "0.5 s": the time bound as the note gives it.
std::string format_seconds(std::chrono::milliseconds t) {
  std::string s = std::to_string(t.count() / 1000);
  if (auto ms = t.count() % 1000) {
    // Adding 1000 and dropping the first digit keeps the leading zeros: 10050 ms leaves 50, which
    // becomes "1050", "050" and then "05", giving "10.05 s". The remainder is not zero here, so
    // the loop meets another digit before the string runs empty.
    std::string frac = std::to_string(1000 + ms).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + " s";
}

// `st`: the metadata of what the path leads to; `own`: of the path itself, links not followed.
PluginFileInfo describe(std::string text, const struct stat& st, bool link) {
  PluginFileInfo info;
  info.path = std::move(text);
  // A link to a folder is not reported as a folder, yet its size is 0 and its time is the
  // folder's, since `st` describes what the link leads to.
  info.is_dir = S_ISDIR(st.st_mode) && !link;
  info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.mtime_ms = io::mtime_ms(st);
  return info;
}

}  // namespace

util::Result<std::optional<PluginFileInfo>> stat_path(const PluginEnvironment& env, std::string_view path) {
  using Out = std::optional<PluginFileInfo>;
  // Calls the guard directly instead of through open_guarded, because a denial must stay an error
  // while any other failure becomes an empty answer.
  auto o = platform::files::open_checked(path, deny_list(env), platform::files::Access::metadata);
  if (!o) {
    if (o.error().denied) return err<Out>("path is in sensitive deny-list");
    return Out{};
  }
  // The canonical path names no link.
  return Out(describe(path_text(o->path()), o->stat(), false));
}

util::Result<GlobAnswer> glob_files(const PluginEnvironment& env, std::string_view pattern, const GlobBounds& bounds) {
  auto compiled = GlobPattern::compile(pattern);
  if (!compiled) return err<GlobAnswer>("invalid pattern: " + compiled.error());
  const platform::files::DenyList deny = deny_list(env);
  GlobAnswer answer;
  auto& out = answer.entries;
  bool full = false;
  const auto deadline = std::chrono::steady_clock::now() + bounds.time;
  auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
  const bool whole = compiled->walk(
      [&](const fs::path& match) {
        // Judges the name first, which spares opening a match that already lies in a denied
        // folder. Returning true goes on with the walk.
        if (deny.denies(match)) return true;
        // Judged as opened: a link (or "..") must not lead into a denied folder.
        auto o = platform::files::open_checked(match.string(), deny, platform::files::Access::metadata);
        if (!o) return true;
        // One match past the bound is what tells a cut walk from one that ended there.
        if (out.size() == bounds.max_entries) {
          full = true;
          return false;
        }
        struct stat own {};
        // The opened file is already the link's target, so the match itself needs a look of its
        // own to learn whether it is a link.
        const bool link = ::lstat(match.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        out.push_back(describe(path_text(match), o->stat(), link));
        return true;
      },
      in_time);
  if (!whole)
    answer.cut = full ? "the walk was cut after " + std::to_string(bounds.max_entries) + " entries"
                      : "the walk was cut after " + format_seconds(bounds.time) + ", at " + std::to_string(out.size()) +
                            " entries";
  // Sorting comes before std::unique, which drops only neighbouring duplicates; being stable, it
  // keeps the first one found of several entries with the same path.
  std::stable_sort(out.begin(), out.end(),
                   [](const PluginFileInfo& a, const PluginFileInfo& b) { return a.path < b.path; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path == b.path; }),
            out.end());
  return answer;
}

util::Result<std::string> home_dir_text(const PluginEnvironment& env) {
  if (!env.home_dir) return err<std::string>("no home dir");
  return ok<std::string>(path_text(*env.home_dir));
}

}  // namespace plugins
