// Installed applications from the XDG desktop entries: every application entry that the desktop's
// menus would show, named in the current language, keyed by the path of its entry file.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "actions/lookups.hpp"
#include "actions/text_util.hpp"
#include "base/i18n.hpp"

namespace actions {

namespace fs = std::filesystem;

namespace {

// Drops empty fields: "a::b:" split at ':' gives "a" and "b". The loop ends because `start` moves
// one past the end after the last field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A name with a slash is tested as it stands; a bare name is looked for in the folders of PATH.
// The built-in folders serve only when PATH is unset: an empty PATH finds nothing.
bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ':'))
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// "uninstall " counts only at the start, the other words anywhere: "Uninstall Foo" and "Foo User
// Manual" are skipped, "Foo Uninstaller" is kept.
bool skipped_name(const std::string& name) {
  std::string l = ascii_lower(name);
  if (l.rfind("uninstall ", 0) == 0) return true;
  for (const char* word : {"readme", "license", "release notes", "documentation", "manual"})
    if (l.find(word) != std::string::npos) return true;
  return false;
}

// The display name of an entry that the menus show, or none.
std::optional<std::string> entry_name(const fs::path& file, const AppScan& scan) {
  if (!scan.key_files) return std::nullopt;
  auto entry = scan.key_files->read(file.string());
  if (!entry) return std::nullopt;
  const platform::KeyFile& e = **entry;
  constexpr std::string_view g = "Desktop Entry";
  if (e.string(g, "Type") != "Application") return std::nullopt;
  for (const char* flag : {"NoDisplay", "Hidden"})
    if (e.boolean(g, flag) == true) return std::nullopt;
  auto listed = [&](const std::vector<std::string>& list) {
    return std::any_of(scan.current_desktops.begin(), scan.current_desktops.end(),
                       [&](const std::string& d) { return std::find(list.begin(), list.end(), d) != list.end(); });
  };
  // With no current desktop known, an entry that has OnlyShowIn is hidden, while NotShowIn hides
  // nothing.
  if (e.string(g, "OnlyShowIn") && !listed(e.list(g, "OnlyShowIn"))) return std::nullopt;
  if (listed(e.list(g, "NotShowIn"))) return std::nullopt;
  if (auto tryexec = e.string(g, "TryExec"); tryexec && !on_path(*tryexec)) return std::nullopt;
  auto name = e.locale_string(g, "Name", scan.locale);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

// `root` stays the same through the recursion because the ids are relative to it. The depth limit
// reaches four folders below the root and also ends loops made by symbolic links, which
// is_directory() follows. A folder that cannot be read is passed over without an error.
void walk(const fs::path& root, const fs::path& folder, int depth, const AppScan& scan, std::set<std::string>& seen,
          std::vector<InstalledApp>& out) {
  if (depth > 4) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code e2;
    if (fs::is_directory(p, e2)) {
      walk(root, p, depth + 1, scan, seen, out);
      continue;
    }
    if (ascii_lower(p.extension().string()) != ".desktop") continue;
    // The desktop-file id: an entry of an earlier folder hides the same id in later ones.
    std::string id = fs::relative(p, root, e2).string();
    // Under the root, "kde/foo.desktop" gets the id "kde-foo.desktop".
    std::replace(id.begin(), id.end(), '/', '-');
    // The id is recorded before the entry is judged, so an entry with Hidden set in an earlier
    // folder also suppresses the same id in later ones.
    if (!seen.insert(id).second) continue;
    auto name = entry_name(p, scan);
    if (!name || skipped_name(*name)) continue;
    out.push_back({*name, p.string()});
  }
}

}  // namespace

// Keeps the country and modifier of the environment's locale only if its language is the chosen
// one. For "de_AT.UTF-8@euro" the modifier "@euro" is split off, the encoding is cut and "de" is
// compared: language "de" gives "de_AT@euro", language "en" gives just "en".
std::string desktop_entry_locale(std::string_view language, std::string_view messages_locale) {
  std::string_view m = messages_locale;
  std::string modifier;
  if (auto at = m.find('@'); at != std::string_view::npos) {
    modifier = std::string(m.substr(at));
    m = m.substr(0, at);
  }
  m = m.substr(0, m.find('.'));
  std::string_view lang = m.substr(0, m.find('_'));
  if (language.empty() || lang != language) return std::string(language);
  return std::string(m) + modifier;
}

// The scan keeps a pointer to `key_files`, which must outlive it. The order of the data folders is
// kept, as it decides which of two entries with one id wins.
AppScan default_app_scan(const platform::KeyFiles& key_files) {
  AppScan scan;
  scan.key_files = &key_files;
  for (const std::string& d : xdg_data_dirs()) scan.application_dirs.push_back(d + "/applications");
  if (const char* desk = std::getenv("XDG_CURRENT_DESKTOP")) scan.current_desktops = split(desk, ':');
  const char* messages = nullptr;
  // The first variable with a non-empty value wins; one that is set but empty is passed over.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); !messages && v && *v) messages = v;
  scan.locale = desktop_entry_locale(i18n::current_locale(), messages ? messages : "");
  return scan;
}

std::vector<InstalledApp> scan_installed_apps(const AppScan& scan) {
  std::vector<InstalledApp> apps;
  std::set<std::string> seen;
  // One `seen` set serves all the folders, which is what lets an earlier folder hide entries of a
  // later one.
  for (const std::string& dir : scan.application_dirs) walk(dir, dir, 0, scan, seen, apps);
  auto by = [](auto key) {
    return
        [key](const InstalledApp& a, const InstalledApp& b) { return unicode_lower(key(a)) < unicode_lower(key(b)); };
  };
  auto path = [](const InstalledApp& a) -> const std::string& { return a.path; };
  auto name = [](const InstalledApp& a) -> const std::string& { return a.name; };
  // std::unique compares neighbours only, so paths that differ just in ASCII case must first be
  // brought together.
  std::stable_sort(apps.begin(), apps.end(), by(path));
  apps.erase(std::unique(apps.begin(), apps.end(),
                         [](const InstalledApp& a, const InstalledApp& b) {
                           return ascii_lower(a.path) == ascii_lower(b.path);
                         }),
             apps.end());
  // The list is still in path order here, so an entry is dropped when the one kept just before it
  // has the same name, and the earlier path survives.
  apps.erase(std::unique(apps.begin(), apps.end(),
                         [](const InstalledApp& a, const InstalledApp& b) {
                           return ascii_lower(a.name) == ascii_lower(b.name);
                         }),
             apps.end());
  // A stable sort, so entries with equal names stay in path order.
  std::stable_sort(apps.begin(), apps.end(), by(name));
  return apps;
}

// A cached list is returned without looking at `scan`, so a changed language or folder list shows
// only after refresh_installed_apps().
std::vector<InstalledApp> list_installed_apps(InstalledAppsCache& cache, const AppScan& scan) {
  if (auto cached = cache.get()) return *cached;
  auto apps = scan_installed_apps(scan);
  cache.store(apps);
  return apps;
}

std::vector<InstalledApp> refresh_installed_apps(InstalledAppsCache& cache, const AppScan& scan) {
  // Without this the call below would return the old list again.
  cache.clear();
  return list_installed_apps(cache, scan);
}

nlohmann::ordered_json installed_apps_json(const std::vector<InstalledApp>& apps) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto out = nlohmann::ordered_json::array();
  for (const InstalledApp& a : apps) out.push_back({{"name", a.name}, {"path", a.path}});
  return out;
}

}  // namespace actions
