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

template <class T>
util::Result<T> fail(std::string text) {
  return util::Result<T>(boost::system::in_place_error, std::move(text));
}

constexpr std::array<std::string_view, 4> kDeniedAbsolute = {
    "/etc/ssh", "/private/etc/ssh", "/var/db/sudo", "/private/var/db/sudo"};

// Beneath the home folder, lower-case: key folders, the stores of macOS desktops, then this
// desktop's CLI credentials, browser and mail profiles, keyrings, certificate stores and token files.
constexpr std::array<std::string_view, 32> kDeniedInHome = {
    ".ssh",
    ".aws",
    ".gnupg",
    "library/keychains",
    "library/cookies",
    "library/application support/google/chrome",
    "library/application support/firefox",
    "library/safari",
    ".claude/.credentials.json",
    ".mozilla",
    ".thunderbird",
    ".config/google-chrome",
    ".config/google-chrome-beta",
    ".config/google-chrome-unstable",
    ".config/chromium",
    ".config/bravesoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/opera",
    "snap/firefox",
    "snap/chromium",
    ".var/app/org.mozilla.firefox",
    ".var/app/com.google.chrome",
    ".var/app/org.chromium.chromium",
    ".local/share/keyrings",
    ".pki",
    ".password-store",
    ".netrc",
    ".git-credentials",
    ".docker",
    ".kube",
    ".config/gh/hosts.yml",
};

// The comparison form: lexically normal, lossy UTF-8, lower-case, "/" separators, no
// extended-length prefix, no trailing separator.
std::string comparable(const fs::path& p) {
  std::string s = text::to_lower(text::lossy_utf8(p.lexically_normal().string()));
  if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool within(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return false;
  if (prefix == "/") return !path.empty() && path.front() == '/';
  return path.substr(0, prefix.size()) == prefix && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The written form and, when it differs, the canonical form of an existing folder.
std::vector<fs::path> both_forms(const fs::path& p) {
  std::vector<fs::path> out{p};
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (!ec && c != p) out.push_back(c);
  return out;
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.string()); }

util::Result<fs::path> canonicalize(std::string_view path) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail<fs::path>(ec.message());
  return util::Result<fs::path>(boost::system::in_place_value, std::move(c));
}

std::uint64_t effective_limit(std::optional<std::uint64_t> max_bytes) {
  return max_bytes ? std::min(*max_bytes, kMaxReadLimit) : kDefaultReadLimit;
}

util::Result<std::string> read_limited(const PluginEnvironment& env, std::string_view path,
                                       std::optional<std::uint64_t> max_bytes) {
  auto p = resolve_read_path(env, path);
  if (!p) return fail<std::string>(p.error());
  const std::uint64_t limit = effective_limit(max_bytes);
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return fail<std::string>("stat: " + std::generic_category().message(errno));
  auto too_big = [limit](std::uint64_t size) {
    return fail<std::string>("file size " + std::to_string(size) + " exceeds maxBytes " + std::to_string(limit));
  };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return too_big(size);
  auto r = io::read_file(*p, limit);
  if (!r) return fail<std::string>("read: " + r.error());
  // Grew past the limit since the size test (or a device without a size).
  if (r->size() > limit) return too_big(r->size());
  return r;
}

}  // namespace

DenyList::DenyList(const PluginEnvironment& env) {
  for (auto a : kDeniedAbsolute) denied_.push_back({std::string(a), {}});
  if (env.home_dir) {
    for (const fs::path& home : both_forms(*env.home_dir)) {
      const std::string h = comparable(home);
      for (auto entry : kDeniedInHome) denied_.push_back({(h == "/" ? "" : h) + "/" + std::string(entry), {}});
    }
  }
  if (env.app_data_dir) {
    if (auto data = env.app_data_dir()) {
      // The program's database, keys and sign-in files; the plug-ins' own folder stays readable.
      for (const fs::path& d : both_forms(*data)) {
        denied_.push_back({comparable(d), comparable(d / "plugins")});
      }
    }
  }
}

bool DenyList::denies(const fs::path& path) const {
  const std::string p = comparable(path);
  for (const auto& d : denied_)
    if (within(p, d.prefix) && !within(p, d.except)) return true;
  return false;
}

bool is_sensitive_path(const PluginEnvironment& env, const fs::path& path) { return DenyList(env).denies(path); }

util::Result<fs::path> resolve_read_path(const PluginEnvironment& env, std::string_view path) {
  auto c = canonicalize(path);
  if (!c) return fail<fs::path>("canonicalize: " + c.error());
  if (is_sensitive_path(env, *c)) return fail<fs::path>("path is in sensitive deny-list");
  return c;
}

util::Result<std::string> read_text(const PluginEnvironment& env, std::string_view path,
                                    std::optional<std::uint64_t> max_bytes) {
  auto r = read_limited(env, path, max_bytes);
  if (r && !text::is_valid_utf8(*r)) return fail<std::string>("read: stream did not contain valid UTF-8");
  return r;
}

util::Result<std::vector<std::uint8_t>> read_bytes(const PluginEnvironment& env, std::string_view path,
                                                   std::optional<std::uint64_t> max_bytes) {
  auto r = read_limited(env, path, max_bytes);
  if (!r) return fail<std::vector<std::uint8_t>>(r.error());
  return std::vector<std::uint8_t>(r->begin(), r->end());
}

namespace {

std::optional<PluginFileInfo> describe(const fs::path& p, std::string text) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  struct stat own {};
  const bool link = ::lstat(p.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  PluginFileInfo info;
  info.path = std::move(text);
  info.is_dir = S_ISDIR(st.st_mode) && !link;
  info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.mtime_ms = io::mtime_ms(st);
  return info;
}

}  // namespace

util::Result<std::optional<PluginFileInfo>> stat_path(const PluginEnvironment& env, std::string_view path) {
  using Out = std::optional<PluginFileInfo>;
  auto c = canonicalize(path);
  if (!c) return Out{};
  if (is_sensitive_path(env, *c)) return fail<Out>("path is in sensitive deny-list");
  return describe(*c, path_text(*c));
}

util::Result<std::vector<PluginFileInfo>> glob_files(const PluginEnvironment& env, std::string_view pattern) {
  using List = std::vector<PluginFileInfo>;
  auto compiled = GlobPattern::compile(pattern);
  if (!compiled) return fail<List>("invalid pattern: " + compiled.error());
  const DenyList deny(env);
  List out;
  compiled->walk([&](const fs::path& match) {
    if (deny.denies(match)) return;
    // Also as resolved: a link (or "..") must not lead into a denied folder.
    std::error_code ec;
    fs::path resolved = fs::canonical(match, ec);
    if (ec || deny.denies(resolved)) return;
    if (auto info = describe(match, path_text(match))) out.push_back(std::move(*info));
  });
  std::stable_sort(out.begin(), out.end(), [](const PluginFileInfo& a, const PluginFileInfo& b) { return a.path < b.path; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path == b.path; }), out.end());
  return out;
}

util::Result<std::string> home_dir_text(const PluginEnvironment& env) {
  if (!env.home_dir) return fail<std::string>("no home dir");
  return util::Result<std::string>(boost::system::in_place_value, path_text(*env.home_dir));
}

}  // namespace plugins
