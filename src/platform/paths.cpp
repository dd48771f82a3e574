#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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
  if (const char* h = std::getenv("HOME")) return h;
  return passwd_home();
}

fs::path xdg_data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
fs::path xdg_cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }
fs::path xdg_config_home() { return xdg_or("XDG_CONFIG_HOME", ".config"); }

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

fs::path state_dir() { return home_dir() / ".local/state/vorpane"; }
fs::path log_dir() { return state_dir() / "logs"; }

}  // namespace platform::paths
