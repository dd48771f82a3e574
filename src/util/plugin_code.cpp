/*
 * Turns a plug-in folder into one SHA-256 digest. hash_plugin_folder reads the manifest and passes
 * its bytes to hash_plugin_code, which walks the tree, checks the total size, sorts the code files
 * and feeds one line per file into an outer hash. File contents pass through hash_file in chunks,
 * unless the caller's FileDigest answers for them. Errors come back as Result text.
 */
#include "util/plugin_code.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/encoding.hpp"

namespace util {
namespace fs = std::filesystem;

namespace {

// Incremental hash: add pieces in order, then call hex once, since it finalises the state. Where
// one piece ends and the next begins leaves no trace in the result.
class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void add(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string hex() {
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256_final(&state_, out.data());
    return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  }

 private:
  crypto_hash_sha256_state state_{};
};

// The file's hash, read once; its bytes go to `kept` as they are hashed. With `limit`, a file
// longer than that is read only to one byte past it (the caller sees kept's size).
Result<std::string> hash_file(const fs::path& file, std::string* kept, std::uint64_t limit = UINT64_MAX) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return err<std::string>(file.string() + ": " + std::generic_category().message(errno));
  Sha256 h;
  std::array<char, 1 << 16> chunk{};
  std::uint64_t total = 0;
  // The bound is checked between chunks: after sixteen full chunks total equals a limit of
  // 1048576, and one more read shows whether bytes follow.
  while (in && total <= limit) {
    in.read(chunk.data(), chunk.size());
    const std::string_view got(chunk.data(), static_cast<std::size_t>(in.gcount()));
    total += got.size();
    h.add(got);
    if (kept) kept->append(got);
  }
  // Only badbit marks an I/O error here; the plain end of a file sets failbit too.
  if (in.bad()) return err<std::string>(file.string() + ": read failed");
  return ok<std::string>(h.hex());
}

}  // namespace

bool is_plugin_code_file(const fs::path& file) {
  // The match is exact: "a.JS" is no code file, nor is a file named just ".js", which has no
  // extension.
  const auto ext = file.extension();
  return ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

Result<std::string> plugin_file_digest(const fs::path& file) { return hash_file(file, nullptr); }

Result<PluginCode> hash_plugin_code(const fs::path& folder, std::string_view manifest, const fs::path* keep,
                                    const FileDigest* digest) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return err<PluginCode>(folder.string() + ": " + ec.message());
  // Real names below a canonical folder, links not followed: every path met is canonical.
  std::vector<std::pair<std::string, fs::path>> files;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return err<PluginCode>(root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return err<PluginCode>(root.string() + ": " + ec.message());
    std::error_code e2;
    if (!fs::is_regular_file(it->symlink_status(e2)) || e2 || !is_plugin_code_file(it->path())) continue;
    // Sizes first: a folder past the bound is refused before any byte of it is read.
    const std::uint64_t size = it->file_size(e2);
    if (e2) return err<PluginCode>(it->path().string() + ": " + e2.message());
    total += size;
    // Names are relative and use "/", so moving the folder leaves its digest as it was.
    files.emplace_back(it->path().lexically_relative(root).generic_string(), it->path());
  }
  // A failed increment makes the iterator equal to end, so the loop exits before its own check and
  // the error is caught here.
  if (ec) return err<PluginCode>(root.string() + ": " + ec.message());
  if (total > kMaxPluginCodeBytes)
    return err<PluginCode>(std::string(kPluginCodeTooLarge) + std::to_string(total) + " bytes, more than " +
                           std::to_string(kMaxPluginCodeBytes));
  // Directory order is unspecified; the hash depends on order.
  std::sort(files.begin(), files.end());

  PluginCode out;
  Sha256 all;
  // Changing this text or the layout of the lines below changes every digest, so those stored
  // earlier stop matching.
  all.add("vorpane plug-in code 1\n");
  Sha256 m;
  m.add(manifest);
  all.add("manifest " + m.hex() + "\n");
  for (const auto& [rel, path] : files) {
    std::string* kept = nullptr;
    // Compares path text, not file identity: a keep that matches no path leaves out.kept empty,
    // without an error.
    if (keep && path == *keep) kept = &out.kept.emplace();
    auto h = kept || !digest ? hash_file(path, kept) : (*digest)(path);
    if (!h) return err<PluginCode>(h.error());
    // The length prefix keeps a name with spaces or line breaks from passing for other entries:
    // "lib/a.js" gives "8 lib/a.js " and its hash.
    all.add(std::to_string(rel.size()) + " " + rel + " " + *h + "\n");
  }
  out.digest = all.hex();
  return ok<PluginCode>(std::move(out));
}

Result<PluginCode> hash_plugin_folder(const fs::path& folder, const fs::path* keep) {
  std::string manifest;
  // Only the bytes matter here; hash_plugin_code hashes the manifest again itself.
  if (auto h = hash_file(folder / std::string(kPluginManifestFile), &manifest, kMaxPluginManifestBytes); !h)
    return err<PluginCode>(h.error());
  if (manifest.size() > kMaxPluginManifestBytes)
    return err<PluginCode>(std::string(kPluginManifestFile) + " holds more than " +
                           std::to_string(kMaxPluginManifestBytes) + " bytes");
  return hash_plugin_code(folder, manifest, keep);
}

}  // namespace util
