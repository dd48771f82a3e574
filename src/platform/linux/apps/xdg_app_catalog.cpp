// Installed applications from the XDG desktop entries (every application entry the desktop's menus
// would show, named in the current language, keyed by the path of its entry file), and the icon of an
// entry, folder or file found in the freedesktop icon theme.
#include "platform/linux/apps/xdg_app_catalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/i18n.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/apps/key_file.hpp"
#include "platform/paths.hpp"
#include "util/text.hpp"

namespace platform::linux_impl {

namespace fs = std::filesystem;
using Text = util::Result<std::string, std::string>;
using util::text::ascii_lower;

namespace {

// Value and error are both strings, so the in-place tags are what tells a result from a failure.
Text text_ok(std::string s) { return {boost::system::in_place_value, std::move(s)}; }
Text text_err(std::string s) { return {boost::system::in_place_error, std::move(s)}; }

// ---- installed applications ----

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    // Empty parts are dropped: "a::b" gives "a" and "b", and an empty string gives an empty list.
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A name with a slash is tested as it stands; a bare name is tried in each PATH folder in turn. An
// unset PATH falls back to the usual three folders, while one that is set but empty finds nothing.
bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ':'))
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Leaves out entries that are not programs to start. The blank after "uninstall" keeps a name such
// as "Uninstaller Pro" in the list; the other words count wherever they stand in the name, in
// either case.
bool skipped_name(const std::string& name) {
  std::string l = ascii_lower(name);
  if (l.rfind("uninstall ", 0) == 0) return true;
  for (const char* word : {"readme", "license", "release notes", "documentation", "manual"})
    if (l.find(word) != std::string::npos) return true;
  return false;
}

// The display name of an entry that the menus show, or none.
std::optional<std::string> entry_name(const fs::path& file, const AppScan& scan) {
  auto entry = glib_key_files().read(file.string());
  if (!entry) return std::nullopt;
  const KeyFile& e = **entry;
  constexpr std::string_view g = "Desktop Entry";
  // A missing Type compares unequal as well, so such an entry is not listed.
  if (e.string(g, "Type") != "Application") return std::nullopt;
  for (const char* flag : {"NoDisplay", "Hidden"})
    if (e.boolean(g, flag) == true) return std::nullopt;
  auto listed = [&](const std::vector<std::string>& list) {
    return std::any_of(scan.current_desktops.begin(), scan.current_desktops.end(),
                       [&](const std::string& d) { return std::find(list.begin(), list.end(), d) != list.end(); });
  };
  // The key's presence matters, not just its items: an OnlyShowIn that names none of the current
  // desktops hides the entry, and with no current desktop known it hides it everywhere. Without
  // the key there is no restriction.
  if (e.string(g, "OnlyShowIn") && !listed(e.list(g, "OnlyShowIn"))) return std::nullopt;
  if (listed(e.list(g, "NotShowIn"))) return std::nullopt;
  if (auto tryexec = e.string(g, "TryExec"); tryexec && !on_path(*tryexec)) return std::nullopt;
  auto name = e.locale_string(g, "Name", scan.locale);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

// Collects the entries below `folder` into `out`. `root` stays the application folder through the
// recursion because ids are relative to it, and `seen` is shared by all the folders of one scan.
void walk(const fs::path& root, const fs::path& folder, int depth, const AppScan& scan, std::set<std::string>& seen,
          std::vector<InstalledApp>& out) {
  // The application folder is depth 0, so entries up to four folders below it are found. The limit
  // also ends the descent when a symlink leads back to a parent folder.
  if (depth > 4) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened or read further just ends its own loop; what was found before
  // stays in `out`.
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
    // Subfolders become part of the id: "kde/foo.desktop" turns into "kde-foo.desktop".
    std::replace(id.begin(), id.end(), '/', '-');
    // The id is taken before the entry is read, so an entry that turns out to be hidden still
    // masks the same id in later folders. That is how a user's own copy with Hidden=true removes a
    // system-wide application.
    if (!seen.insert(id).second) continue;
    auto name = entry_name(p, scan);
    if (!name || skipped_name(*name)) continue;
    out.push_back({*name, p.string()});
  }
}

}  // namespace

// With language "de", "de_AT.UTF-8@euro" is cut into "@euro", "de_AT" and the language "de",
// giving "de_AT@euro". "en_US.UTF-8" is of another language, so the result is plain "de".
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

AppScan default_app_scan() {
  AppScan scan;
  for (const fs::path& d : paths::xdg_data_dirs()) scan.application_dirs.push_back((d / "applications").string());
  if (const char* desk = std::getenv("XDG_CURRENT_DESKTOP")) scan.current_desktops = split(desk, ':');
  const char* messages = nullptr;
  // The first variable that is set and not empty wins, in the order of precedence that POSIX gives
  // them.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); !messages && v && *v) messages = v;
  scan.locale = desktop_entry_locale(i18n::current_locale(), messages ? messages : "");
  return scan;
}

std::vector<InstalledApp> scan_installed_apps(const AppScan& scan) {
  std::vector<InstalledApp> apps;
  std::set<std::string> seen;
  // The folders must be walked in order, since the first one to offer an id keeps it.
  for (const std::string& dir : scan.application_dirs) walk(dir, dir, 0, scan, seen, apps);
  auto by = [](auto key) {
    return [key](const InstalledApp& a, const InstalledApp& b) {
      return util::text::to_lower(key(a)) < util::text::to_lower(key(b));
    };
  };
  auto path = [](const InstalledApp& a) -> const std::string& { return a.path; };
  auto name = [](const InstalledApp& a) -> const std::string& { return a.name; };
  // std::unique compares neighbours only, so equal paths have to be brought together first.
  std::stable_sort(apps.begin(), apps.end(), by(path));
  apps.erase(std::unique(apps.begin(), apps.end(),
                         [](const InstalledApp& a, const InstalledApp& b) {
                           return ascii_lower(a.path) == ascii_lower(b.path);
                         }),
             apps.end());
  apps.erase(std::unique(apps.begin(), apps.end(),
                         [](const InstalledApp& a, const InstalledApp& b) {
                           return ascii_lower(a.name) == ascii_lower(b.name);
                         }),
             apps.end());
  // The sort is stable, so applications whose names compare equal stay in path order and the list
  // comes out the same each time.
  std::stable_sort(apps.begin(), apps.end(), by(name));
  return apps;
}

// ---- icon theme (the freedesktop icon theme lookup) ----

namespace {

// One folder of a theme's index, with `path` relative to the theme folder. `min` and `max` are
// used for Scalable folders and `threshold` for Threshold ones; the defaults are those that
// load_theme applies to missing keys.
struct ThemeDir {
  std::string path;
  int size = 0, min = 0, max = 0, threshold = 2;
  enum { Fixed, Scalable, Threshold } type = Threshold;
};

struct Theme {
  std::vector<std::string> bases;  // every base/<name> folder that exists
  std::vector<ThemeDir> dirs;
  std::vector<std::string> inherits;
};

// Gathers the theme's folders from all the base folders, but its index from the first that has
// one. The result is kept for the life of the process, so later changes to the index are not seen.
// Null means that no index was found, and this is cached too.
std::shared_ptr<const Theme> load_theme(const std::string& name, const std::vector<std::string>& icon_dirs) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<const Theme>> cache;
  std::string key = name;
  for (const auto& d : icon_dirs) key += "\n" + d;
  {
    // The lock is not held while the files are read. Two threads may therefore load the same theme
    // at once; emplace keeps the first result, and the other thread goes on with its own equal
    // copy.
    std::lock_guard l(m);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto theme = std::make_shared<Theme>();
  bool have_index = false;
  for (const std::string& base : icon_dirs) {
    std::string folder = base + "/" + name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    theme->bases.push_back(folder);
    if (have_index || !fs::exists(folder + "/index.theme", ec)) continue;
    // Set before the index is read, so one that cannot be parsed still counts: the theme then has
    // no folders to search, and indexes in later base folders are not tried.
    have_index = true;
    auto index = glib_key_files().read(folder + "/index.theme", ',');
    if (!index) continue;
    const KeyFile& ini = **index;
    theme->inherits = ini.list("Icon Theme", "Inherits");
    for (const std::string& dname : ini.list("Icon Theme", "Directories")) {
      // Folders drawn for scaled displays are left out, so sizes here are plain pixels; a missing
      // Scale counts as 1.
      if (ini.integer(dname, "Scale").value_or(1) != 1) continue;
      ThemeDir d;
      d.path = dname;
      d.size = ini.integer(dname, "Size").value_or(0);
      if (d.size <= 0) continue;
      d.min = ini.integer(dname, "MinSize").value_or(d.size);
      d.max = ini.integer(dname, "MaxSize").value_or(d.size);
      d.threshold = ini.integer(dname, "Threshold").value_or(2);
      std::string t = ini.string(dname, "Type").value_or("Threshold");
      d.type = t == "Fixed" ? ThemeDir::Fixed : t == "Scalable" ? ThemeDir::Scalable : ThemeDir::Threshold;
      theme->dirs.push_back(std::move(d));
    }
  }
  std::shared_ptr<const Theme> out = have_index ? theme : nullptr;
  std::lock_guard l(m);
  cache.emplace(key, out);
  return out;
}

// Whether the folder serves `size` as it is. A Threshold folder of size 48 with threshold 2 takes
// 46 to 50; a Fixed one takes 48 alone.
bool matches_size(const ThemeDir& d, int size) {
  switch (d.type) {
    case ThemeDir::Fixed:
      return d.size == size;
    case ThemeDir::Scalable:
      return d.min <= size && size <= d.max;
    default:
      return d.size - d.threshold <= size && size <= d.size + d.threshold;
  }
}

// Ranks a folder for a size that none matches: larger sizes first (scaling down looks better), the
// nearest of them first; smaller ones after, the nearest first.
std::pair<int, int> size_rank(const ThemeDir& d, int size) {
  // For size 48, a folder of 64 ranks {0, 16}, one of 256 {0, 208} and one of 32 {1, 16}. Pairs
  // compare by their first number first, so 64 wins and even 256 comes before 32.
  int have = d.type == ThemeDir::Scalable ? d.max : d.size;
  return have >= size ? std::pair{0, have - size} : std::pair{1, size - have};
}

constexpr const char* kExts[] = {".png", ".svg", ".xpm"};

bool exists(const std::string& f) {
  struct stat st {};
  return ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A first pass takes the first hit among folders that fit the size, in index order. If it finds
// nothing, a second pass looks through the folders for the best-ranked one that really holds the
// icon.
std::optional<std::string> lookup_in_theme(const Theme& t, const std::string& icon, int size) {
  for (const ThemeDir& d : t.dirs) {
    if (!matches_size(d, size)) continue;
    for (const std::string& base : t.bases)
      for (const char* ext : kExts)
        if (std::string f = base + "/" + d.path + "/" + icon + ext; exists(f)) return f;
  }
  std::optional<std::string> best;
  std::pair<int, int> best_distance{};
  for (const ThemeDir& d : t.dirs) {
    auto dist = size_rank(d, size);
    // Skips the file checks for folders that cannot improve on the hit so far; with equal ranks
    // the earlier folder stays.
    if (best && dist >= best_distance) continue;
    for (const std::string& base : t.bases)
      for (const char* ext : kExts)
        if (std::string f = base + "/" + d.path + "/" + icon + ext; exists(f)) {
          best = f;
          best_distance = dist;
          goto next_dir;
        }
  next_dir:;
  }
  return best;
}

// Searches the theme, then the themes it inherits from, then the unthemed pixmaps folders. The
// nearer theme wins even if a later one has a better size.
std::optional<std::string> find_icon(const IconTheme& lookup, const std::string& icon, int size) {
  std::vector<std::string> chain{lookup.theme.empty() ? "hicolor" : lookup.theme};
  // The chain grows while it is walked, so parents are added level by level: if A inherits B and
  // C, and B inherits D, the order is A, B, C, D. Names already present are not added again, which
  // ends inheritance cycles, and at most 16 themes are asked for parents.
  for (std::size_t i = 0; i < chain.size() && i < 16; ++i)
    if (auto t = load_theme(chain[i], lookup.icon_dirs))
      for (const std::string& parent : t->inherits)
        if (std::find(chain.begin(), chain.end(), parent) == chain.end()) chain.push_back(parent);
  // Added only when no theme named it; an inherited hicolor keeps its place in the chain.
  if (std::find(chain.begin(), chain.end(), "hicolor") == chain.end()) chain.push_back("hicolor");
  for (const std::string& name : chain)
    if (auto t = load_theme(name, lookup.icon_dirs))
      if (auto f = lookup_in_theme(*t, icon, size)) return f;
  for (const std::string& base : lookup.icon_dirs) {
    // The pixmaps folder lies beside the icons folder: "/usr/share/icons" leads to
    // "/usr/share/pixmaps/". Sizes play no part there.
    std::string pixmaps = fs::path(base).parent_path().string() + "/pixmaps/";
    for (const char* ext : kExts)
      if (exists(pixmaps + icon + ext)) return pixmaps + icon + ext;
  }
  return std::nullopt;
}

// Whether the deny-list (when there is one) lets `path` be read.
bool allowed(const files::DenyList* deny, const std::string& path) {
  return !deny || files::open_checked(path, *deny, files::Access::metadata);
}

}  // namespace

// Turns the path into a list of icon names, most fitting first, and returns the file of the first
// name that the theme search finds. `lookup.images` must be set for paths that are not desktop
// entries.
Text find_icon_file(const IconTheme& lookup, const std::string& path, int size, const files::DenyList* deny) {
  struct stat st {};
  std::string entry_file = path;
  std::optional<files::Opened> opened;
  if (deny) {
    // The entry is read from the very file judged.
    auto o = files::open_checked(path, *deny, files::Access::read);
    if (!o && o.error().denied) return text_err(std::string(files::kDeniedText));
    if (!o) return text_err(fmt::format("icon source({}): {}", path, o.error().text));
    st = o->stat();
    opened.emplace(std::move(*o));
    // Opening this name reaches the file already held open, even if `path` has been replaced
    // meanwhile. `opened` must stay alive until the entry has been read, as the name is valid only
    // while the descriptor is open.
    entry_file = "/proc/self/fd/" + std::to_string(opened->fd());
  } else if (::stat(path.c_str(), &st) != 0) {
    return text_err(fmt::format("icon source({}): {}", path, std::strerror(errno)));
  }
  std::vector<std::string> names;
  // The suffix is taken from `path`, because `entry_file` may be a descriptor name without one.
  if (S_ISREG(st.st_mode) && path.size() > 8 && ascii_lower(path.substr(path.size() - 8)) == ".desktop") {
    auto entry = glib_key_files().read(entry_file);
    if (auto icon_value = entry ? (*entry)->string("Desktop Entry", "Icon") : std::nullopt;
        icon_value && !icon_value->empty()) {
      std::string icon = *icon_value;
      if (icon[0] == '/') {
        // An absolute icon that is missing or denied is no error: the generic executable icon is
        // looked for instead.
        if (exists(icon) && allowed(deny, icon)) return text_ok(icon);
      } else {
        // The lookup appends the extensions itself, so "foo.png" has to become "foo" or it would
        // search for "foo.png.png".
        for (const char* ext : kExts)
          if (icon.size() > 4 && ascii_lower(icon.substr(icon.size() - 4)) == ext) icon.resize(icon.size() - 4);
        names.push_back(icon);
      }
    }
    names.push_back("application-x-executable");
  } else {
    names = lookup.images->icon_names_for_file(path);
    // The general name goes last, as a fallback for when the theme has none of the type's own
    // icons.
    names.push_back(S_ISDIR(st.st_mode) ? "folder" : "text-x-generic");
  }
  for (const std::string& n : names)
    if (auto f = find_icon(lookup, n, size)) return text_ok(*f);
  return text_err(fmt::format("icon source({}): no icon in theme {}", path, lookup.theme));
}

IconTheme default_icon_theme(IconImages& images) {
  IconTheme t;
  t.images = &images;
  t.icon_dirs.push_back((paths::home_dir() / ".icons").string());
  for (const fs::path& d : paths::xdg_data_dirs()) t.icon_dirs.push_back((d / "icons").string());
  t.theme = images.theme_name();
  return t;
}

namespace {

// Applications are scanned afresh at each call, while the icon theme is made once, on the first
// icon asked for, and kept. Later changes of the desktop's theme setting thus do not reach an
// existing catalogue.
class XdgAppCatalog final : public AppCatalog {
 public:
  XdgAppCatalog(std::optional<AppScan> scan, std::function<IconTheme()> theme)
      : scan_(std::move(scan)), make_theme_(std::move(theme)) {}

  std::vector<InstalledApp> installed_apps() const override {
    return scan_installed_apps(scan_ ? *scan_ : default_app_scan());
  }
  Text icon_file(const std::string& path, int size, const files::DenyList* deny) const override {
    // Reading the theme setting costs more than a cached icon: once.
    std::call_once(theme_once_, [this] { theme_ = make_theme_(); });
    return find_icon_file(theme_, path, size, deny);
  }

 private:
  std::optional<AppScan> scan_;  // none: this desktop's folders, read again at each listing
  std::function<IconTheme()> make_theme_;
  // Mutable because the const icon_file fills in the theme. call_once makes concurrent first
  // callers wait until `theme_` is complete; after that it is only read, so no lock is needed.
  mutable std::once_flag theme_once_;
  mutable IconTheme theme_;
};

}  // namespace

std::unique_ptr<AppCatalog> make_xdg_app_catalog(IconImages& images) {
  // `images` is captured by reference and its address is kept in the theme, so it must outlive the
  // catalogue.
  return std::make_unique<XdgAppCatalog>(std::nullopt, [&images] { return default_icon_theme(images); });
}

std::unique_ptr<AppCatalog> make_xdg_app_catalog(AppScan scan, IconTheme theme) {
  return std::make_unique<XdgAppCatalog>(std::move(scan), [theme] { return theme; });
}

}  // namespace platform::linux_impl

namespace platform {

const AppCatalog& xdg_app_catalog() {
  // Built on first use. The icon images are constructed during this initialisation and so are
  // destroyed after the catalogue that refers to them.
  static const std::unique_ptr<AppCatalog> catalog = linux_impl::make_xdg_app_catalog(pixbuf_icon_images());
  return *catalog;
}

}  // namespace platform
