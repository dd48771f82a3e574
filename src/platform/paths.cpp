#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform::paths {
namespace fs = std::filesystem;

fs::path passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return {};
}

namespace {

fs::path xdg_or(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // The XDG rules ignore relative values.
  if (v && *v == '/') return v;
  return home_dir() / fallback;
}

}  // namespace

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  return passwd_home();
}

fs::path xdg_data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
fs::path xdg_cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }
fs::path xdg_config_home() { return xdg_or("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> xdg_runtime_dir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) return std::string(dir);
  return std::nullopt;
}

std::vector<fs::path> xdg_data_dirs() {
  std::vector<fs::path> out;
  if (fs::path home = xdg_data_home(); home.is_absolute()) out.push_back(std::move(home));
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = std::min(list.find(':', start), list.size());
    std::string d(list.substr(start, end - start));
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (!d.empty() && d[0] == '/') out.emplace_back(std::move(d));
    start = end + 1;
  }
  return out;
}

util::Result<fs::path> app_data_dir() {
  fs::path base = xdg_data_home();
  if (base.empty() || base.is_relative()) return util::err<fs::path>("unknown path");
  return util::ok(base / kAppIdentifier);
}

util::Result<fs::path> plugin_dir() {
  auto d = app_data_dir();
  if (!d) return d;
  return util::ok(*d / "plugins");
}

util::Result<fs::path> icon_cache_dir() {
  fs::path base = xdg_cache_home();
  if (base.empty() || base.is_relative()) return util::err<fs::path>("unknown path");
  return util::ok(base / "vorpane" / "icons");
}

std::vector<fs::path> asset_roots() {
  std::vector<fs::path> roots;
  if (auto icons = icon_cache_dir()) roots.push_back(*icons);
  if (auto plugins = plugin_dir()) roots.push_back(*plugins);
  return roots;
}

fs::path state_dir() { return xdg_or("XDG_STATE_HOME", ".local/state") / "vorpane"; }
fs::path log_dir() { return state_dir() / "logs"; }

}  // namespace platform::paths
