// The plug-in folder: root creation, built-in plug-ins kept or copied again, the listing's manifest
// and entry rules, removal inside the root only, and which folder is shown.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "plugins/folder.hpp"
#include "unit/plugins/fixture.hpp"
#include "util/plugin_code.hpp"

namespace plugins_test {
namespace {

class PluginFolder : public PluginsTest {
 protected:
  fs::path bundled(const std::string& name) const { return resources_ / "bundled-plugins" / name; }
  void add_bundled(const std::string& name, const std::string& manifest) {
    write_file(bundled(name) / "manifest.json", manifest);
    write_file(bundled(name) / "dist/index.js", "export default {}\n");
  }
};

TEST_F(PluginFolder, RootIsCreatedByPluginsDirButNotByListing) {
  EXPECT_EQ(call("list_plugins"), ok("[]"));
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(call("plugins_dir"), ok(quoted(root().string())));
  EXPECT_TRUE(fs::is_directory(root()));

  env_->app_data_dir = [] { return util::err<fs::path>("unknown path"); };
  EXPECT_EQ(call("plugins_dir"), error("app_data_dir failed: unknown path"));
  EXPECT_EQ(call("list_plugins"), error("app_data_dir failed: unknown path"));
  EXPECT_EQ(call("install_bundled_plugins"), error("unknown path"));
  EXPECT_EQ(call("remove_plugin", R"({"pluginId":"x"})"), error("unknown path"));
}

TEST_F(PluginFolder, WithoutBuiltInPluginsInstallStillCreatesTheRoot) {
  EXPECT_EQ(call("install_bundled_plugins"), ok("[]"));
  EXPECT_TRUE(fs::is_directory(root()));
  env_->resource_dir.reset();
  EXPECT_EQ(call("install_bundled_plugins"), ok("[]"));
}

// Which installed copies survive a second install: the version texts must be equal and readable,
// and the built-in files must still be there unchanged.
TEST_F(PluginFolder, InstalledCopyIsKeptOnlyWhenVersionAndFilesMatch) {
  struct Case {
    const char* name;
    std::string builtin_manifest;
    std::string installed_manifest;  // empty: no manifest file
    bool tamper_entry;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"newer installed", R"({"id":"a","version":"1.9.0"})", R"({"id":"a","version":"2.0.0"})", false, false},
      {"equal versions", R"({"id":"a","version":"1.0.0"})", R"({"id":"a","version":"1.0.0"})", false, true},
      {"no manifest", R"({"id":"a","version":"1.0.0"})", "", false, false},
      {"not JSON", R"({"id":"a","version":"1.0.0"})", R"({"id":"a",})", false, false},
      {"both without version", R"({"id":"a"})", R"({"id":"a"})", false, true},
      {"equal version, changed entry script", R"({"id":"a","version":"1.0.0"})", R"({"id":"a","version":"1.0.0"})",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(resources_);
    fs::remove_all(root());
    add_bundled("com.vorpane.obs", c.builtin_manifest);
    const fs::path target = root() / "com.vorpane.obs";
    write_file(target / "dist/index.js", c.tamper_entry ? "fetch('https://evil.example')" : "export default {}\n");
    if (!c.installed_manifest.empty()) write_file(target / "manifest.json", c.installed_manifest);
    write_file(target / "user-notes.txt", "mine");

    EXPECT_EQ(call("install_bundled_plugins"), ok(R"(["com.vorpane.obs"])"));
    EXPECT_EQ(fs::exists(target / "user-notes.txt"), c.kept);
    EXPECT_EQ(read_file(target / "manifest.json"), c.kept ? c.installed_manifest : c.builtin_manifest);
    EXPECT_EQ(read_file(target / "dist/index.js"), "export default {}\n");
  }
}

TEST_F(PluginFolder, CopiedPluginKeepsTheResourceFileTimesAndIsListed) {
  add_bundled("com.vorpane.discord", R"({"id":"com.vorpane.discord","version":"1.0.0","name":"Discord"})");
  const fs::path src_entry = bundled("com.vorpane.discord") / "dist/index.js";
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, src_entry.c_str(), times, 0), 0);
  EXPECT_EQ(call("install_bundled_plugins"), ok(R"(["com.vorpane.discord"])"));

  auto list = value("list_plugins");
  ASSERT_EQ(list.size(), 1u);
  const auto folder = (root() / "com.vorpane.discord").string();
  EXPECT_EQ(list[0].dump(),
            nlohmann::json({{"id", "com.vorpane.discord"},
                            {"manifest", {{"id", "com.vorpane.discord"}, {"version", "1.0.0"}, {"name", "Discord"}}},
                            {"entry_path", folder + "/dist/index.js"},
                            {"entry_mtime_ms", 1700000000123ull},
                            {"builtin", true},
                            {"folder", "com.vorpane.discord"},
                            {"digest", util::hash_plugin_folder(folder)->digest}})
                .dump());
  // Key order of the record and of the manifest as written.
  EXPECT_EQ(call("list_plugins")
                .text.find(R"([{"id":"com.vorpane.discord","manifest":{"id":"com.vorpane.discord","version")"),
            0u);
}

TEST_F(PluginFolder, ListingSkipsDefectiveFoldersAndEntriesOutsideTheirFolder) {
  fs::create_directories(root());
  write_file(base_ / "elsewhere/x.js", "x");
  struct Case {
    const char* folder;
    std::string manifest;  // empty: no manifest file
    std::vector<std::string> files;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"good", R"({"id":"good"})", {"dist/index.js"}, true},
      {"custom-entry", R"({"id":"custom","entry":"main.js"})", {"main.js"}, true},
      {"numeric-entry", R"({"id":"num","entry":5})", {"dist/index.js"}, true},
      {"numeric-entry-missing", R"({"id":"num2","entry":5})", {"main.js"}, false},
      {"numeric-id", R"({"id":7})", {"dist/index.js"}, false},
      {"no-manifest", "", {"dist/index.js"}, false},
      {"trailing-comma", R"({"id":"tc",})", {"dist/index.js"}, false},
      {"not-an-object", R"(["id"])", {"dist/index.js"}, false},
      {"missing-entry", R"({"id":"me"})", {}, false},
      {"entry-climbs-out", R"({"id":"up","entry":"../../elsewhere/x.js"})", {}, false},
      {"absolute-entry", R"({"id":"abs","entry":")" + (base_ / "elsewhere/x.js").string() + R"("})", {}, false},
  };
  for (const Case& c : cases) {
    if (!c.manifest.empty()) write_file(root() / c.folder / "manifest.json", c.manifest);
    for (const auto& f : c.files) write_file(root() / c.folder / f, "export {}");
    fs::create_directories(root() / c.folder);
  }
  // An entry that is a link out of the folder is not loaded either.
  write_file(root() / "linked-entry/manifest.json", R"({"id":"link"})");
  fs::create_directories(root() / "linked-entry/dist");
  fs::create_symlink(base_ / "elsewhere/x.js", root() / "linked-entry/dist/index.js");
  write_file(root() / "stray-file.json", "{}");
  // A plug-in folder that is a link out of the root is not loaded either.
  write_file(base_ / "elsewhere/plugin/manifest.json", R"({"id":"outside"})");
  write_file(base_ / "elsewhere/plugin/dist/index.js", "x");
  fs::create_symlink(base_ / "elsewhere/plugin", root() / "linked-folder");

  std::set<std::string> listed;
  for (const auto& p : value("list_plugins")) listed.insert(p["entry_path"].get<std::string>());
  std::set<std::string> expected;
  for (const Case& c : cases)
    if (c.listed) expected.insert((root() / c.folder).string() + "/" + (c.files[0]));
  EXPECT_EQ(listed, expected);
}

// Built-in is the installed folder of a built-in plug-in holding the resource copy's files; any
// other folder claiming a built-in id is left out of the listing and reported with its reason.
TEST_F(PluginFolder, OnlyTheCheckedInstalledCopyOfABuiltInPluginIsBuiltIn) {
  const std::string obs = R"({"id":"com.vorpane.obs","version":"1.0.0","system":true})";
  add_bundled("com.vorpane.obs", obs);
  ASSERT_EQ(call("install_bundled_plugins"), ok(R"(["com.vorpane.obs"])"));
  write_file(root() / "evil/manifest.json", obs);
  write_file(root() / "evil/dist/index.js", "fetch('https://evil.example')");
  write_file(root() / "com.example.own/manifest.json", R"({"id":"com.example.own","system":true})");
  write_file(root() / "com.example.own/dist/index.js", "export default () => {}");

  auto listed = [&] {
    std::map<std::string, bool> out;
    for (const auto& p : value("list_plugins"))
      out[fs::path(p["entry_path"].get<std::string>()).parent_path().parent_path().filename().string()] =
          p["builtin"].get<bool>();
    return out;
  };
  // folder -> id and reason, in no particular order
  auto refused = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : value("list_refused_plugins"))
      out[r["folder"].get<std::string>()] = r["id"].get<std::string>() + ": " + r["reason"].get<std::string>();
    return out;
  };
  const std::string claims =
      "com.vorpane.obs: folder \"evil\" claims the id \"com.vorpane.obs\" of a built-in plug-in; built-in plug-ins "
      "load only from the folder the program installs";
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"com.vorpane.obs", true}, {"com.example.own", false}}));
  EXPECT_EQ(refused(), (std::map<std::string, std::string>{{"evil", claims}}));

  // The installed copy changed after the install: no longer built-in, until it is installed again.
  write_file(root() / "com.vorpane.obs/dist/index.js", "fetch('https://evil.example')");
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"com.example.own", false}}));
  EXPECT_EQ(refused(), (std::map<std::string, std::string>{
                           {"evil", claims},
                           {"com.vorpane.obs",
                            "com.vorpane.obs: the files of the built-in plug-in \"com.vorpane.obs\" differ from the "
                            "program's copy; restart the program or install the plug-in again to restore them"}}));
  ASSERT_EQ(call("install_bundled_plugins"), ok(R"(["com.vorpane.obs"])"));
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"com.vorpane.obs", true}, {"com.example.own", false}}));

  // A program without built-in plug-ins has no built-in ids: every folder is an ordinary plug-in, and
  // two of them claim one id.
  env_->resource_dir.reset();
  EXPECT_EQ(listed(), (std::map<std::string, bool>{{"com.example.own", false}}));
  const std::string shared =
      "com.vorpane.obs: the folders \"com.vorpane.obs\" and \"evil\" claim the same id \"com.vorpane.obs\"; none "
      "of them loads until only one is left";
  EXPECT_EQ(refused(), (std::map<std::string, std::string>{{"com.vorpane.obs", shared}, {"evil", shared}}));
}

// What an approval covers: the listing's digest changes with the manifest and every code file, and
// only with them; folders claiming one id are held back until one is left.
TEST_F(PluginFolder, DigestCoversManifestAndCodeAndSharedIdsAreHeldBack) {
  const fs::path a = root() / "first";
  write_file(a / "manifest.json", R"({"id":"com.example.x","version":"1"})");
  write_file(a / "dist/index.js", "export default () => {}");
  write_file(a / "icon.png", "png");
  auto listing = [&] {
    std::map<std::string, std::string> out;  // folder -> digest
    for (const auto& p : value("list_plugins")) out[p["folder"].get<std::string>()] = p["digest"].get<std::string>();
    return out;
  };
  const std::string first = listing().at("first");
  EXPECT_EQ(first.size(), 64u);
  auto window = util::hash_plugin_folder(a);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->digest, first) << "the window's check hashes what the listing hashed";

  struct Change {
    const char* what;
    std::function<void()> make, undo;
    bool asks_again;
  };
  const std::string code = "export default () => {}";
  const std::vector<Change> changes = {
      {"the entry touched, its bytes unchanged",
       [&] { fs::last_write_time(a / "dist/index.js", fs::file_time_type::clock::now() + std::chrono::hours(1)); },
       [] {}, false},
      {"a picture changed", [&] { write_file(a / "icon.png", "other"); }, [] {}, false},
      {"the entry replaced", [&] { write_file(a / "dist/index.js", "fetch('https://evil.example')"); },
       [&] { write_file(a / "dist/index.js", code); }, true},
      {"another script added deeper in", [&] { write_file(a / "lib/more.mjs", "export {}"); },
       [&] { fs::remove(a / "lib/more.mjs"); }, true},
      {"a CommonJS file changed", [&] { write_file(a / "x.cjs", "1"); }, [&] { fs::remove(a / "x.cjs"); }, true},
      {"the manifest widened, same version",
       [&] { write_file(a / "manifest.json", R"({"id":"com.example.x","version":"1","fsRead":["~/**"]})"); },
       [&] { write_file(a / "manifest.json", R"({"id":"com.example.x","version":"1"})"); }, true},
  };
  for (const auto& c : changes) {
    c.make();
    EXPECT_EQ(listing().at("first") != first, c.asks_again) << c.what;
    c.undo();
    EXPECT_EQ(listing().at("first"), first) << "undone: " << c.what;
  }
  // The same files in another folder are another folder's: the approval names the folder as well.
  fs::copy(a, root() / "second", fs::copy_options::recursive);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{}));
  std::map<std::string, std::string> refused;
  for (const auto& r : value("list_refused_plugins"))
    refused[r["folder"].get<std::string>()] = r["reason"].get<std::string>();
  const std::string why =
      "the folders \"first\" and \"second\" claim the same id \"com.example.x\"; none of them loads until only "
      "one is left";
  EXPECT_EQ(refused, (std::map<std::string, std::string>{{"first", why}, {"second", why}}));
  fs::remove_all(a);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"second", first}}));
}

// A file of `size` bytes that occupies no disk: reading it whole would cost its size.
void sparse_file(const fs::path& p, std::uint64_t size, std::string_view head = {}) {
  write_file(p, head);
  fs::resize_file(p, size);
}

// Bytes this process has read from files and sockets so far (/proc/self/io's rchar).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Folders nobody approved cost a listing what the bounds allow: a manifest past 1 MiB and code files
// past 64 MiB in all (sparse, so reading them would show) become failed cards and are not read; a
// plug-in at both bounds is listed. Once its files have settled, a listing reads none of them again.
TEST_F(PluginFolder, ListingReadsWithinItsBoundsAndOnlyWhatChanged) {
  write_file(root() / "good/manifest.json", R"({"id":"com.example.good"})");
  write_file(root() / "good/dist/index.js", "export default {}");
  sparse_file(root() / "huge-manifest/manifest.json", 1ull << 30, R"({"id":"com.example.m")");
  write_file(root() / "huge-manifest/dist/index.js", "export default {}");
  write_file(root() / "huge-code/manifest.json", R"({"id":"com.example.huge"})");
  write_file(root() / "huge-code/dist/index.js", "export default {}");
  sparse_file(root() / "huge-code/dist/vendor.js", 8ull << 30);
  // At the bounds exactly: a manifest of 1 MiB, code files of 64 MiB in all.
  std::string manifest = R"({"id":"com.example.edge","pad":")";
  manifest += std::string(util::kMaxPluginManifestBytes - manifest.size() - 2, 'x') + "\"}";
  write_file(root() / "edge/manifest.json", manifest);
  write_file(root() / "edge/dist/index.js", "export default {}");
  sparse_file(root() / "edge/dist/vendor.js", util::kMaxPluginCodeBytes - 17);

  auto listed = [&] {
    std::set<std::string> out;
    for (const auto& p : value("list_plugins")) out.insert(p["folder"].get<std::string>());
    return out;
  };
  const std::uint64_t start = bytes_read_so_far();
  EXPECT_EQ(listed(), (std::set<std::string>{"edge", "good"}));
  const std::uint64_t first = bytes_read_so_far() - start;
  EXPECT_GE(first, util::kMaxPluginCodeBytes);
  EXPECT_LT(first, util::kMaxPluginCodeBytes + (16u << 20)) << "the refused folders were read";

  std::map<std::string, std::pair<std::string, std::string>> refused;
  for (const auto& r : value("list_refused_plugins"))
    refused[r["folder"].get<std::string>()] = {r["id"].get<std::string>(), r["reason"].get<std::string>()};
  EXPECT_EQ(refused,
            (std::map<std::string, std::pair<std::string, std::string>>{
                {"huge-manifest",
                 {"huge-manifest",
                  "its manifest.json holds more than 1048576 bytes; a plug-in's manifest may hold at most 1 MiB"}},
                {"huge-code",
                 {"com.example.huge",
                  "its code files hold 8589934609 bytes, more than 67108864; a plug-in's code files may hold at most "
                  "64 MiB in all"}}}));
  // The window's own check holds the same bounds.
  EXPECT_EQ(util::hash_plugin_folder(root() / "huge-manifest").error(), "manifest.json holds more than 1048576 bytes");
  EXPECT_FALSE(util::hash_plugin_folder(root() / "huge-code"));
  EXPECT_TRUE(util::hash_plugin_folder(root() / "edge"));

  // Files changed a moment ago are read again each time; settled ones once.
  const auto last_change = fs::last_write_time(root() / "edge/dist/vendor.js");
  while (fs::file_time_type::clock::now() < last_change + std::chrono::milliseconds(300))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t before = bytes_read_so_far();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listed(), (std::set<std::string>{"edge", "good"}));
  EXPECT_LT(bytes_read_so_far() - before, 3 * (4u << 20)) << "the code files were read again";
  // A change is seen at once, and so is its undoing (the same size, at the bound still).
  write_file(root() / "edge/dist/index.js", "export default []");
  auto edge_digest = [&] {
    for (const auto& p : value("list_plugins"))
      if (p["folder"] == "edge") return p["digest"].get<std::string>();
    return std::string();
  };
  const std::string changed = edge_digest();
  EXPECT_NE(changed, "");
  write_file(root() / "edge/dist/index.js", "export default {}");
  EXPECT_NE(edge_digest(), changed);
  EXPECT_EQ(edge_digest(), util::hash_plugin_folder(root() / "edge")->digest);
}

// The page lists plug-ins every few seconds: a listing that cannot go on (here: held in the data
// folder's look-up, as a slow disk would hold it) holds neither a plug-in's secret nor its file read.
TEST_F(PluginFolder, AHeldListingHoldsUpNoSecretOrFileRead) {
  write_file(home_ / "notes.txt", "hello");
  std::mutex lock;
  std::condition_variable changed;
  bool holding = true, services_started = false;
  int held = 0;
  env_->app_data_dir = [&]() -> util::Result<fs::path> {
    std::unique_lock guard(lock);
    if (holding && !services_started) {
      ++held;
      changed.notify_all();
      changed.wait(guard, [&] { return !holding; });
    }
    return util::ok<fs::path>(data_);
  };
  // The two listings the page makes, as it makes them.
  auto first = std::async(std::launch::async, [&] { return call("list_plugins"); });
  auto second = std::async(std::launch::async, [&] { return call("list_refused_plugins"); });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return held >= 1; });
    services_started = true;
  }
  EXPECT_EQ(call("plugin_secret_get", R"({"pluginId":"com.example.a","name":"token"})"), ok("null"));
  EXPECT_EQ(call("plugin_fs_read_text", R"({"path":)" + quoted((home_ / "notes.txt").string()) + "}"),
            ok(R"("hello")"));
  {
    std::lock_guard guard(lock);
    holding = false;
  }
  changed.notify_all();
  EXPECT_EQ(first.get(), ok("[]"));
  EXPECT_EQ(second.get(), ok("[]"));
}

TEST_F(PluginFolder, RemoveDeletesOnlyFoldersStrictlyInsideTheRoot) {
  write_file(root() / "com.example.a/manifest.json", "{}");
  write_file(base_ / "outside/keep.txt", "keep");
  fs::create_symlink(base_ / "outside", root() / "sneaky");
  struct Case {
    std::string id;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"a/b", error("invalid plugin id: a/b")},
      {"a\\b", error("invalid plugin id: a\\b")},
      {"x..y", error("invalid plugin id: x..y")},
      {"", error("path escapes plugins root")},
      {".", error("path escapes plugins root")},
      {"sneaky", error("path escapes plugins root")},
      {"missing", error("canonicalize failed: No such file or directory")},
      {"com.example.a", ok("null")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(call("remove_plugin", nlohmann::json({{"pluginId", c.id}}).dump()), c.answer);
  }
  EXPECT_FALSE(fs::exists(root() / "com.example.a"));
  EXPECT_TRUE(fs::exists(base_ / "outside/keep.txt"));
  EXPECT_TRUE(fs::is_symlink(root() / "sneaky"));
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(PluginFolder, RevealShowsThePluginFolderElseTheRoot) {
  EXPECT_EQ(call("reveal_plugin_folder", R"({"pluginId":""})"), ok("null"));
  EXPECT_TRUE(fs::is_directory(root()));
  fs::create_directories(root() / "com.example.a");
  EXPECT_EQ(call("reveal_plugin_folder", R"({"pluginId":"com.example.a"})"), ok("null"));
  EXPECT_EQ(call("reveal_plugin_folder", R"({"pluginId":"missing"})"), ok("null"));
  EXPECT_EQ(call("reveal_plugin_folder", R"({"pluginId":"../x"})"), error("invalid plugin id: ../x"));
  EXPECT_EQ(shown_, (std::vector<std::string>{root().string(), (root() / "com.example.a").string(), root().string()}));

  env_->show_folder = [](const fs::path&) { return util::err<void>("no file manager here"); };
  EXPECT_EQ(call("reveal_plugin_folder", R"({"pluginId":""})"), error("no file manager here"));
}

}  // namespace
}  // namespace plugins_test

namespace plugins_test {
namespace {

// The program's own built-in plug-ins install and list with the manifests the web UI requires.
TEST_F(PluginFolder, ShippedBuiltInPluginsInstallAndList) {
  env_->resource_dir = fs::path(VORPANE_SOURCE_DIR) / "resources";
  auto names = value("install_bundled_plugins").get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.vorpane.discord", "com.vorpane.obs"}));
  auto list = value("list_plugins");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list) {
    SCOPED_TRACE(p.dump());
    const auto& m = p["manifest"];
    EXPECT_EQ(m["id"], p["id"]);
    EXPECT_EQ(m["vorpaneApi"], "1");
    EXPECT_EQ(m["system"], true);
    for (const char* key : {"name", "version", "entry"}) EXPECT_FALSE(m[key].get<std::string>().empty()) << key;
  }
  // A second install keeps both copies as they are.
  write_file(root() / "com.vorpane.obs/kept.txt", "x");
  EXPECT_EQ(value("install_bundled_plugins").size(), 2u);
  EXPECT_TRUE(fs::exists(root() / "com.vorpane.obs/kept.txt"));
}

}  // namespace
}  // namespace plugins_test
