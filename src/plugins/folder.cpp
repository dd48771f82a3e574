/*
 * Looks after the plug-ins root: installs the built-in plug-ins into it, lists what lies there,
 * and removes or shows a single folder. install_bundled_plugins should run before a scan, since
 * scan_plugins refuses a built-in plug-in whose files differ from the resource copy. A scan takes
 * each folder through manifest, entry path, built-in claim and code digest, and looks for shared
 * ids once all folders are known. Two things outlast a call, each behind its own mutex: the
 * digests of code files and the refusals already logged.
 */
#include "plugins/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/log.hpp"

#include "json/decode.hpp"
#include "plugins/io.hpp"
#include "plugins/text.hpp"
#include "util/plugin_code.hpp"

namespace plugins {

namespace {

using util::err;
using util::ok;

// Whole-component containment of canonical paths; `strict` refuses the root itself.
bool lies_within(const fs::path& inner, const fs::path& outer, bool strict) {
  // Walks both paths together. For "/a/b/c" in "/a/b", `i` stops at "c", so even the strict test
  // passes; for "/a/b" in itself, `i` has reached the end and only the loose test passes. "/a/bc"
  // is not inside "/a/b", because whole components are compared. Links and ".." must be resolved
  // beforehand.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return !strict || i != inner.end();
}

bool bad_plugin_id(std::string_view id) {
  // An id has to name one folder directly under the root. ".." is refused anywhere, so "a..b"
  // fails too. An empty id passes: reveal_plugin_folder takes it for the root, and remove_plugin
  // refuses it later by its strict containment test.
  return id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
         id.find("..") != std::string_view::npos;
}

util::Result<void> ensure_folder(const fs::path& root) {
  std::error_code ec;
  if (fs::exists(root, ec)) return {};
  fs::create_directories(root, ec);
  if (ec) return err<void>(ec.message());
  return {};
}

}  // namespace

util::Result<fs::path> plugins_root(const PluginEnvironment& env) {
  // Calling an unset std::function would throw, so that case becomes an ordinary error.
  auto data = env.app_data_dir ? env.app_data_dir() : err<fs::path>("unknown path");
  if (!data) return data;
  return ok<fs::path>(*data / "plugins");
}

util::Result<std::string> plugins_dir(const PluginEnvironment& env) {
  auto root = plugins_root(env);
  if (!root) return err<std::string>("app_data_dir failed: " + root.error());
  if (auto made = ensure_folder(*root); !made) return err<std::string>(made.error());
  return ok<std::string>(text::lossy_utf8(root->string()));
}

util::Result<std::string> read_manifest_version(const fs::path& manifest_file) {
  auto t = io::read_utf8_file(manifest_file, util::kMaxPluginManifestBytes);
  if (!t) return t;
  auto doc = json::parse(*t);
  if (!doc) return err<std::string>(doc.error().text());
  json::Value root = doc->root();
  // Stays empty when the manifest has no version or one that is not a string. Two such manifests
  // then count as equal, and install_bundled_plugins is left to compare the files.
  std::string version;
  if (root.is_object())
    if (auto v = root.find("version"); v && v->is_string()) version = std::string(v->as_string());
  return ok<std::string>(std::move(version));
}

util::Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The target may exist already: the copy is merged into it, and files that only the target has
  // stay. A caller who wants an exact copy removes the target first.
  fs::create_directories(to, ec);
  if (ec) return err<void>(ec.message());
  fs::directory_iterator it(from, ec), end;
  if (ec) return err<void>(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return err<void>(ec.message());
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    // Looks at the entry itself, so a link to a folder is not entered; otherwise a link to a
    // parent folder could recurse without end.
    auto own = it->symlink_status(ec);
    if (ec) return err<void>(ec.message());
    if (fs::is_directory(own)) {
      if (auto r = copy_dir_recursive(src, dst); !r) return r;
      continue;
    }
    struct stat s {};
    if (::stat(src.c_str(), &s) != 0) return err<void>(std::generic_category().message(errno));
    struct stat t {};
    // Equal size and modification time, to the nanosecond, count as already copied. This relies on
    // the time set after each copy below.
    if (::stat(dst.c_str(), &t) == 0 && t.st_size == s.st_size && t.st_mtim.tv_sec == s.st_mtim.tv_sec &&
        t.st_mtim.tv_nsec == s.st_mtim.tv_nsec)
      continue;
    // A link at the target is replaced, never written through.
    if (fs::is_symlink(fs::symlink_status(dst, ec))) fs::remove(dst, ec);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return err<void>(ec.message());
    // The access time is left alone. The modification time becomes the source's, because with the
    // time of copying the skip test above would not match on a later run.
    const struct timespec times[2] = {{0, UTIME_OMIT}, s.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) return err<void>(std::generic_category().message(errno));
  }
  return {};
}

bool holds_same_files(const fs::path& source, const fs::path& copy) {
  std::error_code ec;
  // Compares in one direction: what `source` has must be in `copy` with the same kind and the same
  // bytes, while further entries in `copy` do not matter. A folder that cannot be opened counts as
  // different.
  fs::directory_iterator it(source, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path other = copy / it->path().filename();
    auto mine = it->symlink_status(ec);
    // Links are not followed here, so a link in the copy fails the test even when it leads to
    // identical content.
    auto theirs = fs::symlink_status(other, ec);
    if (fs::is_directory(mine)) {
      if (!fs::is_directory(theirs) || !holds_same_files(it->path(), other)) return false;
    } else if (!fs::is_regular_file(theirs) || !io::same_bytes(it->path(), other)) {
      return false;
    }
  }
  return true;
}

util::Result<std::vector<std::string>> install_bundled_plugins(const PluginEnvironment& env) {
  using Names = std::vector<std::string>;
  auto root = plugins_root(env);
  if (!root) return err<Names>(root.error());
  if (auto made = ensure_folder(*root); !made) return err<Names>(made.error());
  Names names;
  // Without a resource folder, or without "bundled-plugins" in it, there is nothing to install;
  // that is an empty answer, not an error, and the root has been created all the same.
  if (!env.resource_dir) return names;
  std::error_code ec;
  fs::directory_iterator it(*env.resource_dir / "bundled-plugins", ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2) || e2) continue;
    const fs::path src = it->path();
    const std::string name = src.filename().string();
    if (!text::is_valid_utf8(name)) continue;
    const fs::path target = *root / name;
    // Asks about the name itself, so that a link leading nowhere also counts as present and is
    // cleared away before the copy.
    if (fs::exists(fs::symlink_status(target, e2))) {
      auto mine = read_manifest_version(src / "manifest.json");
      auto theirs = read_manifest_version(target / "manifest.json");
      // Same version is not enough: the installed files must still be the built-in ones.
      if (mine && theirs && *mine == *theirs && holds_same_files(src, target)) {
        names.push_back(name);
        continue;
      }
      // The old folder goes as a whole, since copying over it would leave behind files the new
      // version no longer has. If the target is a link, remove_all deletes the link and not what
      // it leads to.
      fs::remove_all(target, e2);
      if (e2) return err<Names>(e2.message());
    }
    if (auto copied = copy_dir_recursive(src, target); !copied) return err<Names>(copied.error());
    // The answer names the plug-ins found in place as well as those copied just now.
    names.push_back(name);
  }
  return names;
}

namespace {

// The built-in plug-ins' ids, from the resource copies' manifests: id -> resource folder.
std::map<std::string, fs::path> builtin_ids(const PluginEnvironment& env) {
  std::map<std::string, fs::path> out;
  if (!env.resource_dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*env.resource_dir / "bundled-plugins", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || e2) continue;
    auto text = io::read_utf8_file(it->path() / "manifest.json", util::kMaxPluginManifestBytes);
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc || !doc->root().is_object()) continue;
    if (auto id = doc->root().find("id"); id && id->is_string()) out.emplace(std::string(id->as_string()), it->path());
  }
  return out;
}

// Why a folder claiming a built-in id is not that built-in plug-in; none when it is.
std::optional<std::string> builtin_claim_refused(const fs::path& folder, const std::string& id,
                                                 const fs::path& source) {
  // A claim needs both the folder name and the files of the resource copy: a folder "x-copy" with
  // the exact files of "x" is still refused by its name. The names are compared as paths; this
  // text serves only the message.
  const std::string name = text::lossy_utf8(folder.filename().string());
  if (folder.filename() != source.filename())
    return fmt::format(
        "folder \"{}\" claims the id \"{}\" of a built-in plug-in; built-in plug-ins load only from the folder the "
        "program installs",
        name, id);
  if (!holds_same_files(source, folder))
    return fmt::format(
        "the files of the built-in plug-in \"{}\" differ from the program's copy; restart the program or install "
        "the plug-in again to restore them",
        id);
  return std::nullopt;
}

// A file as it stands: a write, a rename over it or a changed time (which only the kernel sets
// for ctime) gives another stamp.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // copy_dir_recursive sets the modification time to the source's, so a replaced file can carry an
  // old one; the change time still moves on.
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

std::optional<Stamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return Stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::int64_t wall_clock_ns() {
  // The system clock, because the result is compared with a file's change time, which also counts
  // from the epoch; a steady clock has another origin.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The digests of code files, kept per file so that a listing every few seconds reads only what
// changed. A digest is kept only when the file's last change lies well before its read began: a
// write in the same tick of the kernel's coarse clock would leave the stamp as it was.
class DigestCache {
 public:
  util::Result<std::string> digest(const fs::path& file) {
    // Taken before the stamp and the read, so that the age test below measures from a moment
    // before any byte was read.
    const std::int64_t started = wall_clock_ns();
    const auto before = stamp_of(file);
    // Without a stamp nothing can be looked up or kept, so the plain digest function gives the
    // answer or the error.
    if (!before) return util::plugin_file_digest(file);
    {
      // Held only for the lookup and later for the store, not while hashing. Two threads may
      // therefore hash the same file at once, but neither waits for the other's disk reads.
      std::lock_guard guard(lock_);
      if (auto it = known_.find(file.native()); it != known_.end() && it->second.first == *before)
        return util::ok<std::string>(it->second.second);
    }
    auto d = util::plugin_file_digest(file);
    if (!d) return d;
    constexpr std::int64_t kSettled = 100'000'000;
    // Equal stamps show that the file did not change during the read. The age test asks for 100 ms
    // of rest: a file changed at 5.00 s and read from 5.05 s is hashed but not kept, while one
    // read from 5.20 s is kept.
    if (const auto after = stamp_of(file); after && *after == *before && before->ctime_ns < started - kSettled) {
      std::lock_guard guard(lock_);
      // A full cache is emptied rather than thinned out; the price is that the files are read
      // again at the next listing.
      if (known_.size() >= kMaxFiles) known_.clear();
      known_[file.native()] = {*before, *d};
    }
    return d;
  }

 private:
  static constexpr std::size_t kMaxFiles = 20'000;
  std::mutex lock_;
  std::unordered_map<std::string, std::pair<Stamp, std::string>> known_;
};

const util::FileDigest& cached_digest() {
  // One cache for the whole process, created on first use, which the language makes thread-safe.
  // The callers pass on the address of `digest`, so it has to be static too.
  static DigestCache cache;
  static const util::FileDigest digest = [](const fs::path& f) { return cache.digest(f); };
  return digest;
}

// Folders claiming one id are all held back: which of them the user meant is theirs to say, by
// removing the others.
void hold_back_shared_ids(PluginListing& out) {
  // The first pass only collects folder names by id, as the second has to know every claimant
  // before it keeps or refuses one. The names are copies, so moving an entry out leaves them
  // intact.
  std::map<std::string, std::vector<std::string>> folders;
  for (const auto& p : out.plugins) folders[p.id].push_back(p.folder);
  std::vector<PluginInfo> kept;
  for (auto& p : out.plugins) {
    auto& names = folders[p.id];
    if (names.size() == 1) {
      kept.push_back(std::move(p));
      continue;
    }
    // Sorted so that the text does not depend on directory order; log_refused_once compares
    // reasons and would take another order for a new refusal.
    std::sort(names.begin(), names.end());
    std::string list;
    // Two folders read "a" and "b"; three read "a", "b" and "c", each name in quotes.
    for (std::size_t i = 0; i < names.size(); ++i)
      list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + fmt::format("\"{}\"", names[i]);
    out.refused.push_back(
        {p.id, p.folder,
         fmt::format("the folders {} claim the same id \"{}\"; none of them loads until only one is left", list,
                     p.id)});
  }
  out.plugins = std::move(kept);
}

}  // namespace

util::Result<PluginListing> scan_plugins(const PluginEnvironment& env) {
  auto root = plugins_root(env);
  if (!root) return err<PluginListing>("app_data_dir failed: " + root.error());
  PluginListing out;
  std::error_code ec;
  // A root not yet created means no plug-ins, which is an empty listing and no error.
  if (!fs::exists(*root, ec)) return out;
  const fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return err<PluginListing>(ec.message());
  fs::directory_iterator it(*root, ec), end;
  if (ec) return err<PluginListing>(ec.message());
  const auto builtins = builtin_ids(env);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Follows links, so a linked folder gets this far; the containment test below drops it when it
    // leads out of the root.
    if (!it->is_directory(e2) || e2) continue;
    const fs::path folder = it->path();
    // Read only to the bound: what lies past it is never read, nor held.
    auto manifest_text = io::read_file(folder / "manifest.json", util::kMaxPluginManifestBytes);
    if (!manifest_text) continue;
    if (manifest_text->size() > util::kMaxPluginManifestBytes) {
      // The id is still unknown at this point, as the manifest has not been parsed, so the folder
      // name stands in for it.
      const std::string name = text::lossy_utf8(folder.filename().string());
      out.refused.push_back(
          {name, name,
           fmt::format("its manifest.json holds more than {} bytes; a plug-in's manifest may hold at most 1 MiB",
                       util::kMaxPluginManifestBytes)});
      continue;
    }
    if (!text::is_valid_utf8(*manifest_text)) continue;
    auto doc = json::parse(*manifest_text);
    if (!doc || !doc->root().is_object()) continue;
    auto id = doc->root().find("id");
    if (!id || !id->is_string()) continue;
    std::string entry = "dist/index.js";
    if (auto e = doc->root().find("entry"); e && e->is_string()) entry = std::string(e->as_string());
    const std::string folder_text = text::lossy_utf8(folder.string());
    const fs::path entry_path = fs::path(entry).is_absolute() ? fs::path(entry) : fs::path(folder_text + "/" + entry);
    // The UI loads an entry only from inside its own plug-in folder, itself inside the root.
    fs::path canonical_entry = fs::canonical(entry_path, e2);
    if (e2) continue;
    fs::path canonical_folder = fs::canonical(folder, e2);
    if (e2 || !lies_within(canonical_entry, canonical_folder, true) ||
        !lies_within(canonical_folder, canonical_root, true))
      continue;
    PluginInfo info;
    info.id = std::string(id->as_string());
    info.folder = text::lossy_utf8(folder.filename().string());
    if (auto b = builtins.find(info.id); b != builtins.end()) {
      if (auto why = builtin_claim_refused(folder, info.id, b->second)) {
        out.refused.push_back({info.id, info.folder, std::move(*why)});
        continue;
      }
      info.builtin = true;
    }
    // Hashed from the bytes just parsed: the digest names the manifest the page is given.
    auto code = util::hash_plugin_code(folder, *manifest_text, nullptr, &cached_digest());
    if (!code) {
      // The two kinds of failure are told apart only by how the error text begins, so the hashing
      // code's text and this constant have to stay in step.
      const bool too_large = code.error().starts_with(util::kPluginCodeTooLarge);
      out.refused.push_back({info.id, info.folder,
                             too_large
                                 ? "its " + code.error() + "; a plug-in's code files may hold at most 64 MiB in all"
                                 : "its files cannot be read: " + code.error()});
      continue;
    }
    info.digest = std::move(code->digest);
    info.entry_path = entry_path.string();
    struct stat st {};
    info.entry_mtime_ms = ::stat(entry_path.c_str(), &st) == 0 ? io::mtime_ms(st) : 0;
    info.manifest = std::move(*doc);
    out.plugins.push_back(std::move(info));
  }
  // Runs after the loop and sees only accepted folders. A folder already refused for claiming a
  // built-in id therefore does not hold back the genuine built-in plug-in.
  hold_back_shared_ids(out);
  return out;
}

util::Result<std::vector<PluginInfo>> list_plugins(const PluginEnvironment& env) {
  auto r = scan_plugins(env);
  if (!r) return err<std::vector<PluginInfo>>(r.error());
  // Callers of this function get only the accepted plug-ins; the refusals go to the log, whereas
  // scan_plugins returns both.
  log_refused_once(r->refused);
  return ok<std::vector<PluginInfo>>(std::move(r->plugins));
}

void log_refused_once(const std::vector<RefusedPlugin>& refused) {
  static std::mutex lock;
  // Holds one key per distinct folder, id and reason for the life of the process, so repeated
  // listings do not repeat a warning. A new reason for the same folder is logged again.
  static std::set<std::string> logged;
  std::lock_guard guard(lock);
  for (const auto& r : refused)
    if (logged.insert(r.folder + '\n' + r.id + '\n' + r.reason).second)
      vlog::warn(vlog::kRoot, "plug-in folder refused",
                 {vlog::field("folder", vlog::debug(r.folder)), vlog::field("id", vlog::debug(r.id)),
                  vlog::field("reason", r.reason)});
}

util::Result<void> remove_plugin(const PluginEnvironment& env, std::string_view plugin_id) {
  if (bad_plugin_id(plugin_id)) return err<void>("invalid plugin id: " + std::string(plugin_id));
  auto root = plugins_root(env);
  if (!root) return err<void>(root.error());
  std::error_code ec;
  // Both paths are made canonical because the root may itself be reached through a link. A plug-in
  // that does not exist fails here, so removing it twice gives an error the second time.
  fs::path target = fs::canonical(*root / std::string(plugin_id), ec);
  if (ec) return err<void>("canonicalize failed: " + ec.message());
  fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return err<void>("plugins_dir canonicalize failed: " + ec.message());
  // Strict, so that the root itself is refused: an empty id or "." resolves to it, and remove_all
  // would then delete every plug-in. A link leading out of the root is refused here as well.
  if (!lies_within(target, canonical_root, true)) return err<void>("path escapes plugins root");
  fs::remove_all(target, ec);
  if (ec) return err<void>(ec.message());
  return {};
}

util::Result<void> reveal_plugin_folder(const PluginEnvironment& env, std::string_view plugin_id) {
  if (bad_plugin_id(plugin_id)) return err<void>("invalid plugin id: " + std::string(plugin_id));
  auto root = plugins_root(env);
  if (!root) return err<void>(root.error());
  fs::path target = plugin_id.empty() ? *root : *root / std::string(plugin_id);
  std::error_code ec;
  // An id without a folder is no error: the root is shown instead, and created first if need be.
  if (!fs::is_directory(target, ec)) {
    if (auto made = ensure_folder(*root); !made) return made;
    target = *root;
  }
  if (!env.show_folder) return err<void>("no file manager");
  return env.show_folder(target);
}

}  // namespace plugins
