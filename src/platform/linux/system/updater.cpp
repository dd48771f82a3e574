/*
 * Asks a manifest for a newer version, then downloads the package it names and replaces the
 * program file with it. The manifest only proposes: verify_update requires a valid signature over
 * the package bytes and a signed comment that agrees with the proposed version and file name.
 * Version order is tested in check and again before installing. The second updater, for packaged
 * installs, answers the same interface without any request. Failures are returned as results with
 * a text.
 */
#include "platform/linux/system/updater.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "util/atomic_file.hpp"
#include "util/encoding.hpp"
#include "util/fetch.hpp"

namespace platform::linux_impl {
namespace fs = std::filesystem;

namespace {

// Limits in bytes passed to the fetch helper: 1 MiB for the manifest and 512 MiB for a package.
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::size_t kMaxPackage = 512u << 20;

util::Result<void> fail(std::string text) { return util::err<void>(std::move(text)); }

// Trailing line ends and spaces are cut first, and line breaks inside the text are allowed, so
// wrapped Base64 decodes too. The result is raw bytes in a string and may contain NULs.
std::optional<std::string> b64decode(std::string_view in) {
  while (!in.empty() && (in.back() == '\n' || in.back() == '\r' || in.back() == ' ')) in.remove_suffix(1);
  auto bytes = util::from_base64(in, util::Base64::standard, "\r\n");
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Empty lines are kept because callers pick lines by position. "a\nb\n" gives three entries, the
// last one empty, and a CR before the line feed is removed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string l = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Through the fetch helper: the back end stays without libcurl for a check made at every start.
util::Result<std::string> get(const UpdaterConfig& cfg, const std::string& url, std::size_t limit, long timeout_s) {
  return util::fetch::in_child(cfg.fetch_program, {url, limit, timeout_s, "vorpane-updater"});
}

class HttpUpdater final : public Updater {
 public:
  explicit HttpUpdater(UpdaterConfig c) : cfg_(std::move(c)) {}

  util::Result<std::optional<UpdateInfo>> check() override {
    auto body = get(cfg_, cfg_.endpoint, kMaxManifest, 30);
    // Only an answer says there is no newer version: an update host out of reach is a failed check.
    if (!body) {
      vlog::warn(vlog::kRoot, "update check failed", {vlog::field("error", body.error())});
      return util::err<std::optional<UpdateInfo>>("update check failed: " + body.error());
    }
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so fails the next test.
    nlohmann::json m = nlohmann::json::parse(*body, nullptr, false);
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) {
      vlog::warn(vlog::kRoot, "update check failed", {vlog::field("error", "the update manifest is not valid")});
      return util::err<std::optional<UpdateInfo>>("the update manifest is not valid");
    }
    UpdateInfo u;
    u.version = m["version"].get<std::string>();
    // "v1.2.0" becomes "1.2.0", because compare_versions would read a leading "v1" as 0.
    if (!u.version.empty() && u.version[0] == 'v') u.version.erase(0, 1);
    u.current_version = cfg_.current_version;
    if (m.contains("notes") && m["notes"].is_string()) u.notes = m["notes"];
    if (m.contains("pub_date") && m["pub_date"].is_string()) u.date = m["pub_date"];
    // The conditional makes a copy whose life the reference extends. It is const, and looking up a
    // missing key in a const JSON object is undefined, so each lookup follows a contains test.
    const auto& p = m.contains("platforms") ? m["platforms"] : nlohmann::json();
    if (!p.is_object() || !p.contains(cfg_.target) || !p[cfg_.target].is_object())
      return util::err<std::optional<UpdateInfo>>("the update manifest has no package for " + cfg_.target);
    const auto& t = p[cfg_.target];
    if (!t.contains("url") || !t["url"].is_string() || !t.contains("signature") || !t["signature"].is_string())
      return util::err<std::optional<UpdateInfo>>("the update manifest is not valid");
    u.url = t["url"];
    u.signature = t["signature"];
    // An equal or older version is a success with no value. The package entry is checked before
    // this, so an incomplete manifest is an error even when nothing newer is on offer.
    if (compare_versions(u.version, cfg_.current_version) <= 0) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>(std::move(u));
  }

  util::Result<void> download_and_install(const UpdateInfo& u,
                                          std::function<void(std::uint64_t, std::uint64_t)> progress) override {
    auto body = get(cfg_, u.url, kMaxPackage, 600);
    if (!body) return fail("download failed: " + body.error());
    // Called once, after the download has finished, with the full size as both numbers.
    if (progress) progress(body->size(), body->size());
    // The bytes are checked in memory before anything is written, so a rejected package never
    // reaches the install path.
    if (auto v = verify_update(*body, u, cfg_.public_key, cfg_.current_version); !v) return v;
    fs::path target = cfg_.install_path;
    // Mode 0755 keeps the replaced program executable.
    auto w = util::write_file_atomic(target, *body, 0755);
    // The failed step picks the message: a file that cannot be created points to the folder's
    // permissions, while a failed replace passes on the error's own text.
    if (!w && w.error().step == util::AtomicWriteError::Step::create)
      return fail("install failed: " + target.parent_path().string() + " is not writable");
    if (!w && w.error().step != util::AtomicWriteError::Step::replace) return fail("install failed: write error");
    if (!w) return fail("install failed: " + w.error().text());
    return {};
  }

 private:
  UpdaterConfig cfg_;
};

// Empty pieces are kept: "1..2" gives three pieces, and an empty input gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

// Compares the dotted numbers first and what follows the first dash only when they tie. "1.2.0"
// against "1.10.0" is settled at the second part, 2 < 10, where a text comparison would say the
// opposite.
int compare_versions(std::string_view a, std::string_view b) {
  auto core = [](std::string_view v) {
    auto dash = v.find('-');
    return std::make_pair(std::string(v.substr(0, dash)),
                          dash == std::string_view::npos ? std::string() : std::string(v.substr(dash + 1)));
  };
  auto [ca, pa] = core(a);
  auto [cb, pb] = core(b);
  auto xa = split(ca, '.'), xb = split(cb, '.');
  for (std::size_t i = 0; i < std::max(xa.size(), xb.size()); ++i) {
    // A missing part counts as 0, so "1.2" equals "1.2.0". Text that does not start with a number
    // is read as 0 too.
    unsigned long na = i < xa.size() ? std::strtoul(xa[i].c_str(), nullptr, 10) : 0;
    unsigned long nb = i < xb.size() ? std::strtoul(xb[i].c_str(), nullptr, 10) : 0;
    if (na != nb) return na < nb ? -1 : 1;
  }
  if (pa == pb) return 0;
  // With equal numbers, the side without a suffix is the release and ranks higher; two suffixes
  // are compared as plain text, so "beta" comes before "rc".
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

util::Result<std::string> verify_signature(std::string_view data, std::string_view signature_b64,
                                           std::string_view public_key_b64) {
  auto fail = [](std::string text) { return util::err<std::string>(std::move(text)); };
  // A negative value is the only failure; repeated calls return 1 and do no harm.
  if (sodium_init() < 0) return fail("crypto unavailable");
  auto pk_text = b64decode(public_key_b64);
  if (!pk_text) return fail("the update public key is not valid");
  auto pk_lines = lines(*pk_text);
  if (pk_lines.size() < 2) return fail("the update public key is not valid");
  auto pk = b64decode(pk_lines[1]);
  // The second line decodes to 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key, 42 in all.
  // The exact size is what makes the fixed offsets below valid.
  if (!pk || pk->size() != 42 || pk->substr(0, 2) != "Ed") return fail("the update public key is not valid");
  auto sig_text = b64decode(signature_b64);
  if (!sig_text) return fail("the update signature is not valid");
  auto sl = lines(*sig_text);
  if (sl.size() < 4) return fail("the update signature is not valid");
  auto sig = b64decode(sl[1]);
  auto global = b64decode(sl[3]);
  const std::string trusted_prefix = "trusted comment: ";
  // The signature line holds 2 + 8 + 64 bytes, and the fourth line a bare 64-byte signature. The
  // sizes are tested before any pointer into them is formed.
  if (!sig || sig->size() != 74 || !global || global->size() != 64 || sl[2].rfind(trusted_prefix, 0) != 0)
    return fail("the update signature is not valid");
  std::string alg = sig->substr(0, 2);
  // Bytes 2 to 9 are the key id in both. Comparing them gives a clearer message for the wrong key;
  // the proof itself comes from the verification below.
  if (sig->substr(2, 8) != pk->substr(2, 8)) return fail("the update was signed with a different key");
  auto key = reinterpret_cast<const unsigned char*>(pk->data() + 10);
  auto s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int ok = -1;
  // "Ed" signs the data directly, while "ED" signs its 64-byte BLAKE2b hash. Which one applies is
  // read from the signature, and both use the same key.
  if (alg == "Ed") {
    ok = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key);
  } else if (alg == "ED") {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(s, h, sizeof h, key);
  } else {
    return fail("the update signature is not valid");
  }
  if (ok != 0) return fail("the update's signature does not verify");
  // The second signature covers the first one's 64 bytes followed by the comment without its
  // prefix. This ties the comment to this package: one taken from another signature would not
  // verify.
  std::string signed_comment = sig->substr(10, 64) + sl[2].substr(trusted_prefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key) != 0)
    return fail("the update's signature does not verify");
  return util::ok(sl[2].substr(trusted_prefix.size()));
}

// The first field with the key wins. The split is at the first colon, so a value may itself
// contain colons; a field without one is ignored.
std::optional<std::string> trusted_field(std::string_view comment, std::string_view key) {
  for (const std::string& field : split(comment, '\t')) {
    auto colon = field.find(':');
    if (colon != std::string::npos && std::string_view(field).substr(0, colon) == key) return field.substr(colon + 1);
  }
  return std::nullopt;
}

util::Result<void> verify_update(std::string_view data, const UpdateInfo& u, std::string_view public_key_b64,
                                 std::string_view current_version) {
  auto comment = verify_signature(data, u.signature, public_key_b64);
  if (!comment) return fail(comment.error());
  // The manifest is not signed: the version and file it names count only as the signature confirms
  // them, so an old signed build cannot be offered as a new one.
  std::string_view url = u.url;
  // Query and fragment are cut before the last slash is looked for, as they may contain slashes.
  // "/dl/app.bin?x=1" gives "app.bin"; with no slash at all, rfind's npos plus 1 wraps to 0 and
  // the whole text is the name.
  url = url.substr(0, url.find_first_of("?#"));
  const std::string file(url.substr(url.rfind('/') + 1));
  auto version = trusted_field(*comment, "version");
  auto signed_file = trusted_field(*comment, "file");
  // check strips the same leading "v" from the manifest's version, so both sides must be in that
  // form to compare equal.
  if (version && !version->empty() && (*version)[0] == 'v') version->erase(0, 1);
  // The order is tested again on the signed version, because this function takes any UpdateInfo
  // and cannot assume that it came from check.
  if (!version || !signed_file || *version != u.version || *signed_file != file ||
      compare_versions(*version, current_version) <= 0)
    return fail("the update's signature does not verify");
  return {};
}

std::unique_ptr<Updater> make_updater(UpdaterConfig config) { return std::make_unique<HttpUpdater>(std::move(config)); }

namespace {

class PackageManagedUpdater final : public Updater {
 public:
  // An empty value reads as up to date, so callers see no failed check.
  util::Result<std::optional<UpdateInfo>> check() override { return std::optional<UpdateInfo>(); }
  util::Result<void> download_and_install(const UpdateInfo&,
                                          std::function<void(std::uint64_t, std::uint64_t)>) override {
    return util::err<void>("updates come from the system's package manager");
  }
};

}  // namespace

std::unique_ptr<Updater> make_package_managed_updater() { return std::make_unique<PackageManagedUpdater>(); }

}  // namespace platform::linux_impl
