/*
 * Runs the installed-app scan, the icon lookup with its disk cache, and the reader that turns an
 * image file into a data URL against real files in temporary folders. Small helpers write desktop
 * entries and theme trees, and the tests then compare what the library finds with fixed names,
 * paths or error texts. For icons, a fake decoder and encoder turn image sizes into plain text, so
 * a cached "PNG" can be read back as a string such as 128x100. Files must be written before the
 * scan or lookup that reads them. Tests that change process-wide state, such as environment
 * variables or the locale, put it back before they end.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/i18n.hpp"
#include "lookups/lookups.hpp"
#include "platform/linux/apps/xdg_app_catalog.hpp"
#include "platform/linux/window/web_host.hpp"
#include "platform/paths.hpp"
#include "support/run_awaitable.hpp"
#include "util/encoding.hpp"

namespace fs = std::filesystem;
using namespace lookups;
using platform::linux_impl::AppScan;
using platform::linux_impl::desktop_entry_locale;
using platform::linux_impl::IconTheme;
using platform::linux_impl::scan_installed_apps;

namespace {

using test_support::run;

// The folder name joins the process id with a counter, so two folders in one test (home and sys)
// and test processes running side by side get separate paths.
struct TempDir {
  fs::path path =
      fs::temp_directory_path() / ("lookups-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  TempDir() { fs::create_directories(path); }
  // The error_code overloads report failure through ec instead of throwing, since an exception
  // leaving a destructor would end the whole test run. Owner rights are added to the top folder
  // first because removing its children needs write access to it.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  static inline int counter = 0;
};

// Missing parent folders are made first, so a test can name a deep path directly. The stream is a
// temporary that closes at the end of the statement, so the text is on disk when the caller goes
// on to scan.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The extra keys land inside the main group, so they must end with a newline or the next group
// header would be glued to their last value. The trailing action group has a Name of its own: a
// parser that reads past the main group would return "Not this" and fail the name checks.
void entry(const fs::path& p, std::string_view name, std::string_view extra = "") {
  write(p, "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=true\n" + std::string(extra) +
               "[Desktop Action New]\nName=Not this\n");
}

std::vector<std::string> names(const std::vector<InstalledApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.name);
  return out;
}

TEST(InstalledApps, ScanFiltersShadowsSortsAndDedups) {
  TempDir home, sys;
  fs::path h = home.path / "applications", s = sys.path / "applications";
  entry(h / "zeta.desktop", "zeta");
  entry(s / "alpha.desktop", "Alpha", "Name[ja]=アルファ\n");
  entry(s / "beta.desktop", "beta");
  // "Uninstall Foo" must vanish while "Uninstaller" on the next line stays, so a bare prefix match
  // on "uninstall" would fail here.
  entry(s / "uninstall-foo.desktop", "Uninstall Foo");
  entry(s / "uninstaller.desktop", "Uninstaller");
  entry(s / "readme.desktop", "Foo Readme");
  entry(s / "lic.desktop", "LICENSE");
  entry(s / "hidden.desktop", "Hidden One", "NoDisplay=true\n");
  entry(s / "gone.desktop", "Gone", "Hidden=true\n");
  entry(s / "kde.desktop", "KDE Only", "OnlyShowIn=KDE;\n");
  entry(s / "notgnome.desktop", "Not GNOME", "NotShowIn=GNOME;\n");
  entry(s / "tryexec.desktop", "Missing Program", "TryExec=/nonexistent/program\n");
  write(s / "link.desktop", "[Desktop Entry]\nType=Link\nName=A Link\nURL=https://e.org\n");
  write(s / "notes.txt", "x");
  // The extension is matched without regard to case, as this entry is expected in the result.
  entry(s / "UPPER.DESKTOP", "Upper Case");
  entry(s / "zeta.desktop", "Zeta System");  // shadowed by the entry of the same id at home
  // Four folders below the root is the deepest level still scanned; the entry five folders down
  // must not appear.
  entry(s / "a/b/c/d/deep4.desktop", "Depth Four");
  entry(s / "a/b/c/d/e/deep5.desktop", "Depth Five");
  entry(s / "vendor/dup.desktop", "beta");  // equal name, neighbour of beta.desktop? no: other path order

  // The home folder comes first in the list, and that order decides which of the two zeta.desktop
  // files wins.
  AppScan scan{{h.string(), s.string()}, {"GNOME"}, "en"};
  auto apps = scan_installed_apps(scan);
  // The order ignores case: a plain byte sort would put "Depth Four" before "beta". Both beta
  // entries stay although they end up side by side here, so being adjacent in the name-sorted list
  // is not what makes two entries collapse.
  std::vector<std::string> want = {"Alpha", "beta", "beta", "Depth Four", "Uninstaller", "Upper Case", "zeta"};
  EXPECT_EQ(names(apps), want);
  EXPECT_EQ(apps.back().path, (h / "zeta.desktop").string());

  scan.locale = "ja";
  auto ja = names(scan_installed_apps(scan));
  // Only alpha.desktop has a Japanese name; the others fall back to their plain Name. The
  // translated name moves from first to last because its UTF-8 bytes compare above ASCII letters.
  EXPECT_EQ(ja.back(), "アルファ");
}

// The names differ only in case, yet they count as equal, and the entry directly in the root
// folder is the one kept.
TEST(InstalledApps, NeighboursWithEqualNamesCollapse) {
  TempDir d;
  fs::path s = d.path / "applications";
  entry(s / "App.desktop", "App");
  entry(s / "App/App.desktop", "app");
  auto apps = scan_installed_apps(AppScan{{s.string()}, {}, "en"});
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].path, (s / "App.desktop").string());
}

TEST(InstalledApps, CacheServesUntilRefreshed) {
  TempDir d;
  fs::path s = d.path / "applications";
  entry(s / "one.desktop", "One");
  auto apps = platform::linux_impl::make_xdg_app_catalog(AppScan{{s.string()}, {}, "en"}, IconTheme{});
  InstalledAppsCache cache;
  EXPECT_EQ(names(list_installed_apps(cache, *apps)), std::vector<std::string>{"One"});
  // The second entry appears on disk after the cache was filled. Listing must still answer with
  // one name, and only the refresh picks up the new file; the list call after it shows that the
  // refresh also replaced the cached result.
  entry(s / "two.desktop", "Two");
  EXPECT_EQ(names(list_installed_apps(cache, *apps)), std::vector<std::string>{"One"});
  EXPECT_EQ(names(refresh_installed_apps(cache, *apps)), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(names(list_installed_apps(cache, *apps)), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(installed_apps_json({{"A", "/p"}}).dump(), R"([{"name":"A","path":"/p"}])");
}

TEST(InstalledApps, NameFollowsTheDesktopEntryLocaleOrder) {
  const std::string all =
      "Name=Plain\nName[sr]=lang\nName[sr@latin]=lang@MOD\nName[sr_RS]=lang_COUNTRY\nName[sr_RS@latin]=lang_COUNTRY@"
      "MOD\n";
  struct Case {
    std::string keys, locale, want;
  };
  // Keys are tried from the most to the least specific: language with country and modifier, with
  // country, with modifier, the language alone, then the plain Name. For sr_RS@latin with only
  // sr_RS and sr present, the country variant wins. The last case puts backslash sequences in the
  // file, which must come back as a tab, a space and a single backslash.
  const Case cases[] = {
      {all, "sr_RS@latin", "lang_COUNTRY@MOD"},
      {all, "sr_RS", "lang_COUNTRY"},
      {all, "sr@latin", "lang@MOD"},
      {all, "sr", "lang"},
      {all, "sr_ME@latin", "lang@MOD"},  // another country: lang@MODIFIER before lang
      {all, "sr_ME", "lang"},
      {all, "de", "Plain"},
      {all, "", "Plain"},
      {"Name=Plain\nName[sr_RS]=only country\n", "sr", "Plain"},  // a country variant never stands for the language
      {"Name=Plain\nName[sr_RS]=country\nName[sr]=lang\n", "sr_RS@latin", "country"},
      {"Name=Tab\\there\\sand\\\\back\n", "", "Tab\there and\\back"},
  };
  for (const Case& c : cases) {
    TempDir d;
    fs::path s = d.path / "applications";
    write(s / "app.desktop", "[Desktop Entry]\nType=Application\nExec=true\n" + c.keys);
    auto apps = scan_installed_apps(AppScan{{s.string()}, {}, c.locale});
    // The size must be asserted, not just expected, because the next line indexes the first
    // element.
    ASSERT_EQ(apps.size(), 1u) << c.locale << " " << c.keys;
    EXPECT_EQ(apps[0].name, c.want) << c.locale << " " << c.keys;
  }
}

TEST(InstalledApps, DesktopListsHonourEscapedSeparators) {
  struct Case {
    std::string extra;
    std::vector<std::string> desktops;
    bool shown;
  };
  // The doubled backslash in the literals writes A\;B to the file. Splitting at that semicolon
  // would leave B as an item of its own, and the NotShowIn case for desktop B would then wrongly
  // hide the entry.
  const Case cases[] = {
      {"OnlyShowIn=GNOME;KDE;\n", {"KDE"}, true},
      {"OnlyShowIn=GNOME;KDE;\n", {"XFCE"}, false},
      {"OnlyShowIn=A\\;B;\n", {"A;B"}, true},  // one desktop named "A;B"
      {"OnlyShowIn=A\\;B;\n", {"A"}, false},
      {"NotShowIn=A\\;B;\n", {"B"}, true},
      {"NotShowIn=A\\;B;\n", {"A;B"}, false},
      {"NotShowIn=X;\n", {"Y", "X"}, false},  // any current desktop counts
      {"NoDisplay=false\n", {}, true},
      {"Hidden=true\n", {}, false},
  };
  for (const Case& c : cases) {
    TempDir d;
    fs::path s = d.path / "applications";
    entry(s / "app.desktop", "App", c.extra);
    auto apps = scan_installed_apps(AppScan{{s.string()}, c.desktops, "en"});
    EXPECT_EQ(apps.size(), c.shown ? 1u : 0u) << c.extra;
  }
}

TEST(InstalledApps, EntryLocaleKeepsCountryAndModifierOfTheProgramsLanguage) {
  // The encoding part, such as .UTF-8, is dropped, while country and modifier are carried over if
  // the messages locale has the same language. ko with ko_KR.UTF-8@mod therefore gives ko_KR@mod,
  // and a C or empty locale leaves the bare language.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"ja", "ja_JP.UTF-8", "ja_JP"},
      {"ko", "ko_KR.UTF-8@mod", "ko_KR@mod"},
      {"ko", "ko@mod", "ko@mod"},
      {"ko", "en_US.UTF-8", "ko"},  // the program shows Korean: the messages locale says nothing of it
      {"en", "C.UTF-8", "en"},
      {"en", "", "en"},
  };
  for (const auto& [language, messages, want] : cases)
    EXPECT_EQ(desktop_entry_locale(language, messages), want) << language << " " << messages;
}

// Decodes nothing: every icon file is a solid image of the size written in its first line.
class FakeImages : public platform::IconImages {
 public:
  // Records the files handed to the decoder, which lets tests prove that a cache hit loaded
  // nothing and that a denied image was never loaded.
  std::vector<std::string> loads;
  std::mutex loads_m;  // a batch loads on several pool threads at once
  util::Result<platform::RgbaImage> load(const std::string& file, int) override {
    {
      std::lock_guard l(loads_m);
      loads.push_back(file);
    }
    // A file that can't be opened or holds no numbers leaves both at zero, which yields an empty
    // 0x0 image rather than an error.
    int w = 0, h = 0;
    std::ifstream(file) >> w >> h;
    platform::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 200)};
    return img;
  }
  // The specific name comes before the generic one. The rig's themes hold no text-x-python icon,
  // so a script gets its icon only if the lookup goes on to the second name.
  std::vector<std::string> icon_names_for_file(const std::string& path) override {
    return fs::is_directory(path) ? std::vector<std::string>{"folder"}
                                  : std::vector<std::string>{"text-x-python", "text-x-generic"};
  }
  std::string theme_name() override { return "Test"; }
  // The size is written as text in place of PNG data, so the cached file itself tells which
  // dimensions the scaling produced.
  util::Result<std::vector<std::uint8_t>> encode_png(const platform::RgbaImage& img) override {
    std::string s = std::to_string(img.width) + "x" + std::to_string(img.height);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
};

// Member order matters: the catalog keeps a pointer to images and the lookup keeps pointers to
// both, so images must be declared before them to be destroyed after them.
struct IconRig {
  TempDir root;
  FakeImages images;
  std::unique_ptr<platform::AppCatalog> apps;
  IconLookup lookup;
  IconRig() {
    fs::path icons = root.path / "icons";
    // Test offers fixed 48 and 256 folders and a scalable one from 8 to 512, and inherits from
    // Parent. It doesn't name hicolor, so an icon found there shows that hicolor is searched
    // without being listed.
    write(icons / "Test/index.theme",
          "[Icon Theme]\nName=Test\nInherits=Parent\nDirectories=48x48/apps,256x256/apps,scalable/apps\n"
          "[48x48/apps]\nSize=48\nType=Fixed\n[256x256/apps]\nSize=256\nType=Fixed\n"
          "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    write(icons / "Parent/index.theme",
          "[Icon Theme]\nName=Parent\nDirectories=64x64/places\n[64x64/places]\nSize=64\nType=Threshold\n");
    write(icons / "hicolor/index.theme",
          "[Icon Theme]\nName=Hicolor\nDirectories=32x32/mimetypes\n[32x32/mimetypes]\nSize=32\n");
    write(icons / "Test/48x48/apps/editor.png", "48 48");
    // Not square on purpose of the checks: scaling must keep the 256:200 ratio, which a square
    // source couldn't show.
    write(icons / "Test/256x256/apps/editor.png", "256 200");
    write(icons / "Test/scalable/apps/vector.svg", "128 128");
    write(icons / "Parent/64x64/places/folder.png", "64 64");
    write(icons / "hicolor/32x32/mimetypes/text-x-generic.png", "32 32");
    // Lies beside the icons folder, the only folder passed to the theme below, so the legacy entry
    // resolves only if the lookup also reaches the neighbouring pixmaps folder.
    write(root.path / "pixmaps/legacy.xpm", "200 300");
    write(root.path / "apps/editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nIcon=editor\n");
    write(root.path / "apps/legacy.desktop", "[Desktop Entry]\nType=Application\nName=Legacy\nIcon=legacy.xpm\n");
    write(root.path / "apps/vector.desktop", "[Desktop Entry]\nType=Application\nName=V\nIcon=vector\n");
    write(root.path / "apps/absolute.desktop",
          "[Desktop Entry]\nType=Application\nName=A\nIcon=" + (icons / "Test/48x48/apps/editor.png").string() + "\n");
    write(root.path / "docs/script.py", "print()");
    // The scan settings stay empty because these tests look icons up by path and never list
    // applications.
    apps = platform::linux_impl::make_xdg_app_catalog(AppScan{}, IconTheme{&images, {icons.string()}, "Test"});
    lookup = IconLookup{apps.get(), &images, (root.path / "cache/vorpane/icons").string(), nullptr};
  }
  // Returns the size text stored in the cached file, or the error with a prefix, so a failed
  // lookup shows its reason in the comparison message.
  std::string made(std::string_view rel, std::uint32_t size) {
    auto r = app_icon_png(lookup, (root.path / rel).string(), size);
    if (!r) return "error: " + r.error();
    std::ifstream in(*r);
    std::string s;
    in >> s;
    return s;
  }
};

TEST(AppIcons, ThemeLookupScalingAndSizeClamp) {
  IconRig rig;
  EXPECT_EQ(rig.made("apps/editor.desktop", 128), "128x100");  // the next larger size, 256x200, scaled to fit
  EXPECT_EQ(rig.made("apps/editor.desktop", 48), "48x48");     // exact size, not scaled
  // Requested sizes are clamped to 16 through 512. A request for 4000 becomes 512, and the 256x200
  // source is enlarged twofold to 512x400.
  EXPECT_EQ(rig.made("apps/editor.desktop", 0), "16x16");
  EXPECT_EQ(rig.made("apps/editor.desktop", 4000), "512x400");
  EXPECT_EQ(rig.made("apps/vector.desktop", 96), "96x96");
  // Height is the longer side here: 200 * 128 / 300 is 85.33, which gives a width of 85.
  EXPECT_EQ(rig.made("apps/legacy.desktop", 128), "85x128");  // pixmaps fallback, 200x300
  EXPECT_EQ(rig.made("apps/absolute.desktop", 24), "24x24");
  EXPECT_EQ(rig.made("docs", 64), "64x64");            // folder icon from the parent theme
  EXPECT_EQ(rig.made("docs/script.py", 32), "32x32");  // generic icon from hicolor
  EXPECT_TRUE(rig.made("nope/missing.desktop", 32).rfind("error: icon source(", 0) == 0);
}

TEST(AppIcons, CacheNamesReuseAndPrivateFolder) {
  IconRig rig;
  std::string path = (rig.root.path / "apps/editor.desktop").string();
  auto a = app_icon_png(rig.lookup, path, 100);
  ASSERT_TRUE(a) << a.error();
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::string name = fs::path(*a).filename().string();
  EXPECT_EQ(name.substr(0, 3), "v2-");
  // The parts are the v2- prefix, 16 characters, a dash, the entry's modification time in seconds,
  // a dash, the three digits of the size and .png. A ten-digit time makes 38 characters. Because
  // the time is in the name, an edited entry gets a new cache file.
  EXPECT_EQ(name.size(), 3 + 16 + 1 + std::to_string(st.st_mtim.tv_sec).size() + 1 + 3 + 4);
  EXPECT_TRUE(name.ends_with("-" + std::to_string(st.st_mtim.tv_sec) + "-100.png")) << name;
  // Walks from the icon's folder up to the rig root, which is left out, and demands owner-only
  // access on the way, so parents created for the cache must be private too.
  for (fs::path dir = fs::path(*a).parent_path(); dir != rig.root.path; dir = dir.parent_path())
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  std::size_t loads = rig.images.loads.size();
  EXPECT_EQ(*app_icon_png(rig.lookup, path, 100), *a);
  EXPECT_EQ(rig.images.loads.size(), loads);  // served from the cache
  // The doubled slash reaches the same entry but yields another cache name, so the name depends on
  // the path as spelled.
  auto other_case = app_icon_png(rig.lookup, (rig.root.path / "apps//editor.desktop").string(), 100);
  ASSERT_TRUE(other_case);
  EXPECT_NE(*other_case, *a);

  auto data = extract_app_icon(rig.lookup, path, 100);
  // The 256x200 source at 100 gives a height of 78.125, stored as 78.
  EXPECT_EQ(*data, "data:image/png;base64," + util::to_base64("100x78"));
}

TEST(AppIcons, UnwritableCacheIsAnErrorAndBatchKeepsOrder) {
  IconRig rig;
  fs::create_directories(rig.lookup.cache_dir);
  fs::permissions(rig.lookup.cache_dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = app_icon_png(rig.lookup, (rig.root.path / "apps/editor.desktop").string(), 64);
  // Root ignores permission bits, so the write would succeed and the failure can be checked only
  // for other users.
  if (::geteuid() != 0) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().rfind("write cache: ", 0) == 0) << r.error();
  }
  // Write access must return before the batch below, which stores its icons in the same folder.
  fs::permissions(rig.lookup.cache_dir, fs::perms::owner_all);

  boost::asio::thread_pool pool(3);
  // The second path doesn't exist and the third repeats the first. A failed path must keep its
  // slot as an empty value, so results still line up with the paths by index.
  std::vector<std::string> paths = {(rig.root.path / "apps/editor.desktop").string(), (rig.root.path / "none").string(),
                                    (rig.root.path / "apps/editor.desktop").string(),
                                    (rig.root.path / "docs").string()};
  auto out = run(extract_app_icon_paths(rig.lookup, pool, paths, 96));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0] && out[2] && out[3]);
  EXPECT_EQ(out[1], std::nullopt);
  EXPECT_EQ(out[0], out[2]);
  EXPECT_EQ(icon_paths_json({std::nullopt, "/a"}).dump(), R"([null,"/a"])");
  EXPECT_TRUE(run(extract_app_icon_paths(rig.lookup, pool, {}, 96)).empty());
  pool.join();
}

TEST(AppIcons, DeniedPathsAndTheImagesTheirEntriesNameAreRefused) {
  IconRig rig;
  platform::files::GuardFolders folders;
  // The rig's own home folder becomes the guarded one, so the .ssh folder made below it is refused
  // without touching the real account.
  folders.homes = {rig.root.path / "home"};
  rig.lookup.deny = std::make_shared<const platform::files::DenyList>(folders);
  const fs::path keys = rig.root.path / "home/.ssh";
  write(keys / "editor.desktop", "[Desktop Entry]\nType=Application\nName=E\nIcon=editor\n");
  write(keys / "editor.png", "48 48");
  write(rig.root.path / "apps/peek.desktop",
        "[Desktop Entry]\nType=Application\nName=P\nIcon=" + (keys / "editor.png").string() + "\n");
  // The link lies in an allowed folder and points into the denied one, so a check on the spelled
  // path alone would let it through.
  fs::create_symlink(keys / "editor.desktop", rig.root.path / "apps/link.desktop");
  for (const fs::path& p : {keys / "editor.desktop", rig.root.path / "apps/link.desktop", keys})
    EXPECT_EQ(app_icon_png(rig.lookup, p.string(), 48).error(), "path is in sensitive deny-list") << p;
  // An entry naming a denied image gets the generic application icon instead.
  auto peek = app_icon_png(rig.lookup, (rig.root.path / "apps/peek.desktop").string(), 48);
  // Looks at what reached the decoder and not just at the result, since the denied image must not
  // even be loaded.
  EXPECT_TRUE(std::find(rig.images.loads.begin(), rig.images.loads.end(), (keys / "editor.png").string()) ==
              rig.images.loads.end());
  EXPECT_EQ(rig.made("apps/editor.desktop", 48), "48x48");  // allowed entries still work
  (void)peek;
}

// An environment variable set (or unset) for one scope.
class ScopedEnv {
 public:
  // An empty optional unsets the variable, while an empty string sets it to nothing; the two are
  // different cases. The old value is copied into a string because the pointer from getenv may not
  // survive the setenv call.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Whatever $HOME and $XDG_CACHE_HOME say, an icon is written where the window host serves files from.
// With no usable $HOME the account's home holds the cache.
TEST(AppIcons, IconsAreWrittenWhereTheWindowServesThem) {
  IconRig rig;
  const fs::path account_cache = platform::paths::passwd_home() / ".cache/vorpane/icons";
  const fs::path own_cache = rig.root.path / "xdg-cache";
  struct Case {
    std::optional<std::string> home, cache_home;
    fs::path want;
  };
  // An empty or relative HOME counts as unusable. An absolute XDG_CACHE_HOME is honoured even
  // then, as the third case shows.
  const Case cases[] = {
      {"", std::nullopt, account_cache},
      {"relative/home", std::nullopt, account_cache},
      {"", own_cache.string(), own_cache / "vorpane/icons"},
      {(rig.root.path / "home").string(), std::nullopt, rig.root.path / "home/.cache/vorpane/icons"},
  };
  for (const Case& c : cases) {
    // Both overrides must last through the asset_roots call below, so that writing and serving are
    // judged under the same environment. They are undone at the end of the pass, also when an
    // assertion leaves the test early.
    ScopedEnv home("HOME", c.home), cache("XDG_CACHE_HOME", c.cache_home);
    auto lookup = default_icon_lookup(*rig.apps, rig.images);
    lookup.deny = nullptr;
    // A size no other test makes: the file is new, and it is the test's to remove.
    auto file = app_icon_png(lookup, (rig.root.path / "apps/editor.desktop").string(), 37);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(fs::path(*file).parent_path(), c.want) << c.home.value_or("(unset)");
    EXPECT_TRUE(platform::linux_impl::asset_path_in_scope(*file, platform::paths::asset_roots())) << *file;
    fs::remove(*file);
  }
}

TEST(AppIcons, LanczosKeepsFlatColourAndAspect) {
  platform::RgbaImage img{300, 120, {}};
  for (int i = 0; i < 300 * 120; ++i) img.pixels.insert(img.pixels.end(), {10, 120, 250, 255});
  auto out = fit_lanczos3(img, 64);
  EXPECT_EQ(out.width, 64);
  // 120 * 64 / 300 is 25.6, rounded to 26. For the 1x3 image further down, 16 / 3 is 5.33 and
  // gives a width of 5, so small images are enlarged as well.
  EXPECT_EQ(out.height, 26);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    // Filter weights may shift a flat colour by one step through rounding, but opaque pixels must
    // stay fully opaque.
    ASSERT_NEAR(out.pixels[i], 10, 1);
    ASSERT_NEAR(out.pixels[i + 1], 120, 1);
    ASSERT_NEAR(out.pixels[i + 2], 250, 1);
    ASSERT_EQ(out.pixels[i + 3], 255);
  }
  platform::RgbaImage tiny{1, 3, std::vector<std::uint8_t>(12, 255)};
  auto up = fit_lanczos3(tiny, 16);
  EXPECT_EQ(up.width, 5);
  EXPECT_EQ(up.height, 16);
}

TEST(ImageDataUrl, LimitsTypesAndTexts) {
  TempDir d;
  // Doesn't create parent folders, so the .ssh folder has to exist before a file is put in it.
  auto file = [&](std::string name, std::size_t size) {
    fs::path p = d.path / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  };
  platform::files::GuardFolders folders;
  folders.homes = {d.path / "home"};
  const platform::files::DenyList deny(folders);
  auto image = [&](const std::string& path) { return read_image_as_data_url(path, deny); };
  // An empty file is not an error; it gives a URL with no data after the comma.
  EXPECT_EQ(*image(file("x.png", 0)), "data:image/png;base64,");
  EXPECT_EQ(*image(file("photo.JPG", 3)), "data:image/jpeg;base64,eHh4");
  // 12582912 is 12 * 1024 * 1024, and the limit itself is still accepted.
  EXPECT_TRUE(image(file("exact.webp", 12582912)));
  // One byte over the limit with an unsupported extension reports the size, so the size is checked
  // before the type. The one-byte file of the same type then gets the format error.
  EXPECT_EQ(image(file("big.tiff", 12582913)).error(), "Only images 12 MB or smaller can be uploaded.");
  EXPECT_EQ(image(file("photo.tiff", 1)).error(), "Unsupported image format.");
  EXPECT_EQ(image(file("noext", 1)).error(), "Unsupported image format.");
  EXPECT_EQ(image((d.path / "missing.png").string()).error(), "stat: No such file or directory");
  // The page names the file; what is opened is judged, links and all.
  fs::create_directories(d.path / "home/.ssh");
  const std::string key = file("home/.ssh/key.png", 3);
  fs::create_symlink(key, d.path / "innocent.png");
  for (const std::string& denied : {key, (d.path / "innocent.png").string(), std::string("/proc/self/environ")})
    EXPECT_EQ(image(denied).error(), "path is in sensitive deny-list") << denied;
  // The locale is shared by the whole process, so it must go back to English, or later checks of
  // English error texts would fail.
  i18n::set_locale("ko");
  EXPECT_NE(image(file("big.png", 12582913)).error(), "Only images 12 MB or smaller can be uploaded.");
  i18n::set_locale("en");
}

}  // namespace
