// Linux services of the program: the asset scope, update signatures and versions, the autostart
// entry, and the single-instance hand-over.
#include <arpa/inet.h>
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "platform/linux/session/services.hpp"
#include "platform/linux/system/private_files.hpp"
#include "platform/linux/system/single_instance.hpp"
#include "platform/linux/system/updater.hpp"
#include "platform/linux/window/web_host.hpp"
#include "support/file_server.hpp"
#include "util/plugin_code.hpp"

namespace {
namespace fs = std::filesystem;
using platform::linux_impl::asset_path_in_scope;
using platform::linux_impl::asset_script;
using test_support::FileServer;

// Each test makes its own, and the destructor deletes the folder with what it holds, also when an
// ASSERT returns early. Streams declared after it close before the folder goes.
struct TempDir {
  fs::path p;
  TempDir() {
    // mkdtemp writes the chosen name over the six X in place, so the template has to be a writable
    // array and not a pointer to a literal.
    char t[] = "/tmp/vorpane-svc-XXXXXX";
    p = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(p); }
};

// Makes missing parents and replaces an earlier file of that name. The stream is a temporary, so
// the text is flushed and closed when the statement ends and the next call can read or hash it.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

TEST(AssetScope, ServesOnlyCanonicalFilesUnderTheRoots) {
  TempDir d;
  fs::path icons = d.p / "cache/vorpane/icons", plugins = d.p / "data/plugins";
  write(icons / "a.png", "x");
  write(plugins / "p1/index.js", "x");
  // The database lies beside the plugins folder, so a single dot-dot from that root reaches it.
  write(d.p / "data/vorpane.db", "secret");
  write(d.p / "cache/vorpane/icons-other/b.png", "x");
  // The link's own path lies inside a root and only its target lies outside, so a check of the
  // path's text alone would let it through.
  fs::create_symlink(d.p / "data/vorpane.db", plugins / "p1/link.js");
  fs::create_directories(plugins / "p1/sub");
  std::vector<fs::path> roots{icons, plugins};
  struct Case {
    fs::path path;
    bool served;
  };
  const Case cases[] = {
      {icons / "a.png", true},
      {plugins / "p1/index.js", true},
      {plugins / "p1/../p1/index.js", true},             // resolves inside
      {plugins / "../vorpane.db", false},                // dot-dot out of the scope
      {plugins / "p1/link.js", false},                   // symlink pointing outside
      {d.p / "cache/vorpane/icons-other/b.png", false},  // a sibling sharing the prefix
      {plugins / "p1/sub", false},                       // folders are not files
      {plugins / "missing.js", false},
      {fs::path("relative/a.png"), false},
      {icons, false},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_in_scope(c.path, roots).has_value(), c.served) << c.path;
}

// A plug-in's script is served only from bytes that hash, with its manifest and other scripts, to the
// digest the page names; nothing that changed after the listing runs.
TEST(AssetScope, ScriptsAreServedOnlyForTheDigestOfTheirFolder) {
  TempDir d;
  fs::path plugins = d.p / "plugins", p1 = plugins / "p1";
  write(p1 / "manifest.json", R"({"id":"p1"})");
  write(p1 / "dist/index.js", "approved();");
  // This script lies directly in the root, so there is no plug-in folder whose digest could vouch
  // for it.
  write(plugins / "loose.js", "x");
  // The icons root is not created here: a root that does not exist must not keep files under the
  // other one from being found.
  std::vector<fs::path> roots{d.p / "icons", plugins};
  auto digest = util::hash_plugin_folder(p1)->digest;
  // Resolved once and used again after each change below. The path stays good throughout, so the
  // refusals come from the digest alone.
  auto entry = *asset_path_in_scope(p1 / "dist/index.js", roots);
  EXPECT_EQ(asset_script(entry, roots, digest).value(), "approved();");
  // Neither a missing digest nor a wrong one may fall back to serving the file.
  EXPECT_FALSE(asset_script(entry, roots, "").has_value());
  EXPECT_FALSE(asset_script(entry, roots, std::string(64, '0')).has_value());
  EXPECT_FALSE(asset_script(*asset_path_in_scope(plugins / "loose.js", roots), roots, digest).has_value())
      << "a script outside a plug-in folder";
  // The changes add up from one round to the next. The second and third leave the requested
  // script's bytes alone, yet it must still be refused because the digest covers the manifest and
  // the other scripts. std::function gives three lambdas of different types one type, which the
  // braced list needs.
  for (auto change : {std::function<void()>([&] { write(p1 / "dist/index.js", "replaced();"); }),
                      std::function<void()>([&] { write(p1 / "manifest.json", R"({"id":"p1","fsRead":["~/**"]})"); }),
                      std::function<void()>([&] { write(p1 / "dist/extra.mjs", "more();"); })}) {
    change();
    EXPECT_FALSE(asset_script(entry, roots, digest).has_value());
    // Hashing the folder as it now stands and being served again shows that the old digest caused
    // the refusal, not the file.
    auto now = util::hash_plugin_folder(p1)->digest;
    EXPECT_EQ(asset_script(entry, roots, now).has_value(), true) << "the new files, once listed and approved";
  }
}

// A minisign key pair and signatures made here, as the release tooling makes them.
struct Signer {
  // The random id goes into both the public key and the signatures, as minisign does to pair them.
  // Two Signers therefore differ in id as well as in key.
  unsigned char pk[32], sk[64], id[8];
  Signer() {
    // sodium_init returns 1 when the library is already set up, so a second Signer in the same
    // process must accept more than 0.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  static std::string b64(const std::string& s) {
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL, which must not stay in the string: three bytes
    // give a length of 5, and 4 characters remain after this.
    out.pop_back();
    return out;
  }
  // The key line holds 2 + 8 + 32 = 42 bytes: the algorithm letters, the id and the key. The
  // two-line text is then encoded once more as a whole, so the configured key is base64 around
  // base64; sign() wraps its text the same way.
  std::string public_key() const {
    std::string raw =
        "Ed" + std::string(reinterpret_cast<const char*>(id), 8) + std::string(reinterpret_cast<const char*>(pk), 32);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  // Builds the four lines of a minisign signature file: an untrusted comment, the signature line
  // of 2 + 8 + 64 bytes, the trusted comment, and a second signature that covers the comment.
  // `trusted` must hold no line break, or the lines would shift.
  std::string sign(const std::string& data, bool prehashed, const std::string& trusted = "timestamp:1") const {
    unsigned char sig[64];
    if (prehashed) {
      unsigned char h[64];
      // The prehashed form signs the 64-byte BLAKE2b hash of the data instead of the data. The
      // letters "ED" rather than "Ed" tell the verifier which of the two to check.
      crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    std::string s(reinterpret_cast<const char*>(sig), 64);
    std::string line = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) + s;
    // The second signature covers the 64 raw signature bytes followed by the comment's text,
    // without the "trusted comment: " label. A verifier has to join them in exactly this way.
    std::string global_msg = s + trusted;
    unsigned char g[64];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    return b64("untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + trusted + "\n" +
               b64(std::string(reinterpret_cast<const char*>(g), 64)) + "\n");
  }
};

TEST(UpdateSignature, VerifiesOnlyTheSignedPackageWithTheConfiguredKey) {
  Signer a, b;
  const std::string pkg = "package bytes";
  struct Case {
    const char* what;
    std::string data, sig, key;
    bool ok;
  };
  std::string good = a.sign(pkg, false);
  // The trusted comment is covered by the global signature: changing it must fail.
  std::string tampered_comment = a.sign(pkg, false, "timestamp:2");
  {
    // Decoding shrinks the text, so a buffer of the encoded size is large enough; `len` then gives
    // the real length to cut it to.
    std::string decoded(good.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), good.data(), good.size(),
                      nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    decoded.resize(len);
    // Base64 has no colon, so this can match nothing but the trusted comment's own text. The
    // replacement is also 11 characters long, and both signatures stay byte for byte as they were.
    auto pos = decoded.find("timestamp:1");
    decoded.replace(pos, 11, "timestamp:9");
    tampered_comment = Signer::b64(decoded);
  }
  const Case cases[] = {
      {"signed", pkg, good, a.public_key(), true},
      {"prehashed", pkg, a.sign(pkg, true), a.public_key(), true},
      {"other data", pkg + "!", good, a.public_key(), false},
      {"other key", pkg, b.sign(pkg, false), a.public_key(), false},
      {"trusted comment changed", pkg, tampered_comment, a.public_key(), false},
      {"garbage signature", pkg, "bm90IGEgc2lnbmF0dXJl", a.public_key(), false},
      {"garbage key", pkg, good, "@@@", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bool(platform::linux_impl::verify_signature(c.data, c.sig, c.key)), c.ok) << c.what;
}

TEST(UpdateVersions, CompareNumericallyWithPreReleasesFirst) {
  using platform::linux_impl::compare_versions;
  // Compared as text, "1.10.0" would come before "1.2.0"; as numbers, 2 is less than 10.
  EXPECT_EQ(compare_versions("1.2.0", "1.10.0"), -1);
  EXPECT_EQ(compare_versions("1.2.0", "1.2.0"), 0);
  // A part that is not written counts as zero.
  EXPECT_EQ(compare_versions("1.2", "1.2.0"), 0);
  EXPECT_EQ(compare_versions("2.0.0", "1.9.9"), 1);
  // A suffix after the dash ranks a version below the plain one with the same numbers, whichever
  // side it stands on.
  EXPECT_EQ(compare_versions("1.3.0-beta.1", "1.3.0"), -1);
  EXPECT_EQ(compare_versions("1.3.0", "1.3.0-rc"), 1);
}

// A check that got no answer, or no manifest, failed: it never says "no update".
TEST(Updater, AnUnreachableHostTlsFailureOrBadAnswerIsAFailedCheck) {
  // The good manifest names the same version the cases run as. A check that wrongly got through
  // would thus answer "no update", the very answer that must not hide a failure.
  FileServer server({{"/latest.json", std::string("{\"version\":\"1.2.0\"}")}, {"/garbage", "<html>hi</html>"}});
  // Swaps the scheme of the server's address, so a TLS handshake is sent to a port that answers in
  // plain HTTP.
  const std::string tls = "https://" + server.url("/latest.json").substr(std::string("http://").size());
  const struct {
    const char* what;
    std::string endpoint;
    std::string fetch_program;
    // Just the beginning of the message is compared, because what follows it may depend on the
    // cause.
    std::string error_start;
  } cases[] = {
      // discard port: nothing listens
      {"nothing listens", "http://127.0.0.1:9/updater/latest.json", VORPANE_FETCH_PROGRAM, "update check failed: "},
      {"TLS to a host that speaks none", tls, VORPANE_FETCH_PROGRAM, "update check failed: "},
      {"not found", server.url("/missing.json"), VORPANE_FETCH_PROGRAM, "update check failed: "},
      {"an answer that is no manifest", server.url("/garbage"), VORPANE_FETCH_PROGRAM,
       "the update manifest is not valid"},
      {"no fetch helper", server.url("/latest.json"), "/nonexistent/vorpane-fetch",
       "update check failed: cannot start the fetch helper"},
  };
  for (const auto& k : cases) {
    platform::linux_impl::UpdaterConfig c;
    c.endpoint = k.endpoint;
    c.current_version = "1.2.0";
    c.fetch_program = k.fetch_program;
    auto r = platform::linux_impl::make_updater(c)->check();
    // Must be an ASSERT: the next line reads error(), which is there only when the check failed.
    ASSERT_FALSE(r) << k.what;
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(r.error().rfind(k.error_start, 0), 0u) << k.what << ": " << r.error();
  }
}

TEST(Updater, AMissingFetchHelperFailsTheDownload) {
  FileServer server({});
  platform::linux_impl::UpdaterConfig c;
  c.current_version = "1.2.0";
  c.fetch_program = "/nonexistent/vorpane-fetch";
  auto u = platform::linux_impl::make_updater(c);
  // The info carries no signature, yet the error expected is the helper's: the download is tried
  // before the signature is looked at. The null progress callback must be accepted as well.
  platform::UpdateInfo info;
  info.url = server.url("/vorpane-1.3.0");
  EXPECT_EQ(u->download_and_install(info, nullptr).error(),
            "download failed: cannot start the fetch helper /nonexistent/vorpane-fetch: No such file or directory");
}

// One offer from check() is carried through the whole test. The refusals have to come before the
// successful install, because they compare the program file with its old content.
TEST(Updater, FindsInstallsAndRefusesPackagesFromAServedManifest) {
  Signer signer;
  const std::string package = "#!/bin/sh\necho new vorpane\n" + std::string(300000, 'x');
  FileServer server({});
  // The values are put into the JSON without escaping, so they must hold no quote or backslash;
  // base64 signatures and plain versions do not.
  auto manifest = [&](const std::string& version, const std::string& signature) {
    return "{\"version\":\"" + version +
           "\",\"notes\":\"Faster pairing\",\"pub_date\":\"2026-12-01T00:00:00Z\","
           "\"platforms\":{\"linux-x86_64\":{\"url\":\"" +
           server.url("/vorpane-1.3.0") + "\",\"signature\":\"" + signature + "\"}}}";
  };
  // Tab-separated fields inside the signed comment. The file field has to equal the last part of
  // the package's URL, and the version field the manifest's version.
  const std::string release = "timestamp:1764547200\tfile:vorpane-1.3.0\tversion:1.3.0";
  // The manifest says "v1.3.0" while the signed comment and the version expected below say
  // "1.3.0": the leading v is dropped before versions are compared.
  server.files_ = {{"/latest.json", manifest("v1.3.0", signer.sign(package, true, release))},
                   {"/vorpane-1.3.0", package}};
  TempDir d;
  const auto installed = d.p / "vorpane";
  std::ofstream(installed) << "old program";

  platform::linux_impl::UpdaterConfig c;
  c.endpoint = server.url("/latest.json");
  c.public_key = signer.public_key();
  c.current_version = "1.2.0";
  c.install_path = installed;
  c.fetch_program = VORPANE_FETCH_PROGRAM;
  auto u = platform::linux_impl::make_updater(c);
  auto found = u->check();
  // There are two layers to open: the result tells whether the check worked, and the optional
  // inside it whether there is something to install.
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.3.0");
  EXPECT_EQ((*found)->notes, "Faster pairing");

  // A package that is not the signed one is refused and the program file stays as it was.
  server.files_["/vorpane-1.3.0"] = package + "tampered";
  // The offer still holds the signature of the untouched package, so the bytes just fetched cannot
  // match it.
  auto refused = u->download_and_install(**found, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update's signature does not verify");
  std::ifstream still(installed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), "old program");
  // A refused download must not leave its working file next to the program.
  EXPECT_FALSE(fs::exists(d.p / "vorpane.update"));

  // Validly signed packages whose signed version or file name is not the manifest's, or not newer
  // than the running one: an old build offered as a new one, a package renamed, a plain timestamp.
  server.files_["/vorpane-1.3.0"] = package;
  // These signatures do verify for the package's bytes, so the comment's fields alone decide. In
  // order: an older version, another file name, both fields missing, the version missing, the file
  // missing.
  for (const std::string& comment :
       {std::string("timestamp:1\tfile:vorpane-1.3.0\tversion:1.1.0"),
        std::string("timestamp:1\tfile:vorpane-1.1.0\tversion:1.3.0"), std::string("timestamp:1"),
        std::string("timestamp:1\tfile:vorpane-1.3.0"), std::string("timestamp:1\tversion:1.3.0")}) {
    // A copy, so that the good signature in `found` is still there for the install at the end.
    platform::UpdateInfo offered = **found;
    offered.signature = signer.sign(package, true, comment);
    auto r = u->download_and_install(offered, nullptr);
    ASSERT_FALSE(r) << comment;
    EXPECT_EQ(r.error(), "the update's signature does not verify") << comment;
  }
  {
    // A rolled-back build signed as 1.1.0 but announced as "99.0.0".
    platform::UpdateInfo offered = **found;
    // The announced version is not signed, so raising it gains nothing: 1.1.0 in the comment is
    // neither 99.0.0 nor newer than the running 1.2.0.
    offered.version = "99.0.0";
    offered.signature = signer.sign(package, true, "timestamp:1\tfile:vorpane-1.3.0\tversion:1.1.0");
    EXPECT_EQ(u->download_and_install(offered, nullptr).error(), "the update's signature does not verify");
    // Signed as the version it claims, but that is not newer than the running one.
    platform::linux_impl::UpdaterConfig newer = c;
    // Here the offer is intact and its fields agree, but 1.3.0 is not newer than a running 1.3.0.
    newer.current_version = "1.3.0";
    EXPECT_EQ(platform::linux_impl::make_updater(newer)->download_and_install(**found, nullptr).error(),
              "the update's signature does not verify");
  }
  // Opened anew, since the earlier stream has already been read to its end.
  std::ifstream unchanged(installed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unchanged), {}), "old program");

  std::uint64_t got = 0;
  // The callback overwrites `got` on each report, so afterwards it holds the last one, which must
  // equal the full package size.
  auto ok = u->download_and_install(**found, [&](std::uint64_t received, std::uint64_t) { got = received; });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(got, package.size());
  std::ifstream now(installed, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), package);
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  // The old file was made by a plain stream, which sets no execute bits, so these must come from
  // the install itself.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Every request ran in the fetch helper: this process never loaded libcurl.
  EXPECT_FALSE(test_support::mapped("libcurl"));

  // The running version, or a manifest without this machine's package, offers nothing to install.
  c.current_version = "1.3.0";
  // The server still offers 1.3.0, and equal versions give a successful check with an empty
  // optional. A new updater is made because `u` was built for 1.2.0.
  auto same = platform::linux_impl::make_updater(c)->check();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  // 2.0.0 would be newer, but it comes for another platform alone. That is reported as an error,
  // so it cannot be taken for being up to date.
  server.files_["/latest.json"] =
      "{\"version\":\"2.0.0\",\"platforms\":{\"windows-x86_64\":{\"url\":\"x\",\"signature\":\"y\"}}}";
  auto other = platform::linux_impl::make_updater(c)->check();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the update manifest has no package for linux-x86_64");
}

TEST(Autostart, EntryAppearsAndGoes) {
  TempDir d;
  auto a = platform::linux_impl::make_xdg_autostart(d.p, "com.vorpane.desktop", "Vorpane", "/opt/Vor pane/vorpane");
  // The autostart folder does not exist yet; that has to read as "off", not as a failure.
  EXPECT_FALSE(*a->is_enabled());
  ASSERT_TRUE(a->enable());
  EXPECT_TRUE(*a->is_enabled());
  // The entry's file name is the id with ".desktop" added, and the id already ends in "desktop",
  // hence the doubled ending.
  std::ifstream in(d.p / "autostart/com.vorpane.desktop.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Exec is a command line, so a path with a space needs quotes or it would split into two words.
  // TryExec is a plain path, where quotes would become part of the name.
  EXPECT_NE(text.find("Exec=\"/opt/Vor pane/vorpane\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TryExec=/opt/Vor pane/vorpane\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(a->disable());
  EXPECT_FALSE(*a->is_enabled());
  EXPECT_TRUE(a->disable());  // already gone: no error
}

// The entry as GLib's desktop-entry loader (what GNOME's session reads it with) sees it: Exec starts the
// program even where its path has a space, and TryExec names the same file, so a session skips the
// entry once the program is removed.
TEST(Autostart, TheSessionReadsTheProgramFromTheEntry) {
  TempDir d;
  const fs::path exe = d.p / "Vor pane" / "vorpane";
  write(exe, "#!/bin/sh\n");
  // GLib does not load an entry whose TryExec program cannot be executed, so the mode must be set
  // before the entry is read.
  fs::permissions(exe, fs::perms::owner_all);
  auto a = platform::linux_impl::make_xdg_autostart(d.p / "config", "com.vorpane.desktop", "Vorpane", exe);
  ASSERT_TRUE(a->enable());
  const fs::path entry = d.p / "config/autostart/com.vorpane.desktop.desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_TRUE(info);
  gchar** argv = nullptr;
  // Undoes the quoting as a shell would. The path must come back as one argument, spaces included.
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  EXPECT_EQ(std::vector<std::string>(argv, argv + g_strv_length(argv)), std::vector<std::string>{exe.string()});
  // The caller owns the array, the string and the info object, and each has its own way to be
  // freed.
  g_strfreev(argv);
  gchar* try_exec = g_desktop_app_info_get_string(info, "TryExec");
  EXPECT_STREQ(try_exec, exe.c_str());
  g_free(try_exec);
  g_object_unref(info);
}

// A first instance, and what the later launch it heard handed over.
struct FirstInstance {
  // Holding this keeps the claim; resetting it gives the socket up.
  std::unique_ptr<platform::linux_impl::SingleInstance> first;
  std::vector<std::string> args;
  std::string cwd;
};

// A later launch's claim, run while the main loop serves the first instance.
std::pair<bool, bool> second_launch(FirstInstance& one, const fs::path& folder, const std::string& name,
                                    const std::vector<std::string>& args) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The handler refers to `one` and to the local loop, so it may be called only while this
  // function runs.
  one.first->start([&](std::vector<std::string> a, std::string c) {
    one.args = std::move(a);
    one.cwd = std::move(c);
    g_main_loop_quit(loop);
  });
  bool done = false, became_first = true;
  // The claim gets its own thread because this one has to run the loop that serves the first
  // instance.
  std::thread t([&] {
    auto second = platform::linux_impl::claim_single_instance(folder, name, args);
    done = bool(second);
    became_first = second && second->first != nullptr;
    // When the claim failed or became first itself, no hand-over will reach the handler, so the
    // loop has to be ended from here.
    if (!done || became_first) g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  t.join();
  g_main_loop_unref(loop);
  // Read after join(), so the thread's writes are complete. A proper hand-over gives {true,
  // false}: the claim succeeded without becoming first.
  return {done, became_first};
}

TEST(SingleInstance, ASecondClaimForwardsItsArgumentsAndCwd) {
  TempDir d;
  // A folder whose socket path is too long for an address is reached through its descriptor.
  const fs::path deep = d.p / std::string(60, 'a') / std::string(60, 'b');
  // The two long names and the slash between them make 121 characters before the rest of the path
  // is counted, and a Unix socket address on Linux has room for 108.
  for (const fs::path& folder : {d.p, deep}) {
    SCOPED_TRACE(folder.string());
    // No runtime folder is given, so the second argument is used. The deep one does not exist yet
    // and has to be made by this call.
    auto place = platform::linux_impl::instance_folder(std::nullopt, folder);
    ASSERT_TRUE(place) << place.error();
    const std::string name = "vorpane-test-" + std::to_string(getpid());
    auto claim = platform::linux_impl::claim_single_instance(*place, name, {});
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(claim->first);
    FirstInstance one{std::move(claim->first), {}, {}};
    // The space and the empty last argument show that arguments travel as separate items: none is
    // split, joined or dropped.
    auto [done, became_first] = second_launch(one, *place, name, {"--flag", "vorpane://install-plugin?id=a b", ""});
    EXPECT_TRUE(done);
    EXPECT_FALSE(became_first);
    EXPECT_EQ(one.args, (std::vector<std::string>{"--flag", "vorpane://install-plugin?id=a b", ""}));
    EXPECT_EQ(one.cwd, fs::current_path().string());
    // A killed instance leaves its socket file behind; the next launch runs in its place.
    one.first.reset();
    ASSERT_TRUE(fs::exists(*place / name));
    auto next = platform::linux_impl::claim_single_instance(*place, name, {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->first);
  }
}

// The socket's folder is this user's alone: $XDG_RUNTIME_DIR only when it is a private folder of
// ours, else a folder of our own, made private.
TEST(SingleInstance, TheSocketLivesOnlyInAPrivateFolderOfOurs) {
  TempDir d;
  const fs::path runtime = d.p / "runtime", shared = d.p / "shared", fallback = d.p / "own/run";
  fs::create_directories(runtime);
  fs::create_directories(shared);
  ::chmod(runtime.c_str(), 0700);
  ::chmod(shared.c_str(), 01777);
  // Made beforehand with mode 0755, so the check at the end shows that an existing folder is
  // tightened too, not just a new one.
  fs::create_directories(fallback);
  ::chmod(fallback.c_str(), 0755);
  fs::create_symlink(runtime, d.p / "link");
  struct Case {
    std::optional<std::string> runtime_dir;
    fs::path want;
  };
  // A folder open to others is passed over, and so is a link, even though it leads to the very
  // folder the first case accepts. An unset, empty, relative or missing path also leads to the
  // fallback.
  const Case cases[] = {
      {runtime.string(), runtime},
      {std::nullopt, fallback},
      {"", fallback},
      {"relative/run", fallback},
      {shared.string(), fallback},
      {(d.p / "link").string(), fallback},
      {(d.p / "missing").string(), fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime_dir.value_or("(unset)"));
    auto got = platform::linux_impl::instance_folder(c.runtime_dir, fallback);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another user can neither keep the program from starting nor hear what a launch hands over: the
// abstract name and a runtime folder of theirs lead nowhere, and our folder is closed to them.
TEST(SingleInstance, AnotherUserCannotStopTheStartNorReachTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir d;
  // Built before the fork, so both processes use the same name; getpid() in the child would give
  // another.
  const std::string name = "vorpane-test-other-" + std::to_string(getpid());
  const fs::path theirs = d.p / "theirs", ours = d.p / "ours";
  fs::create_directories(theirs);
  // The folder is given away and then closed to others, so its mode looks private and its owner
  // alone rules it out. The temporary folder is opened to 0755, or the child would be stopped
  // there and prove nothing about `ours`.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0700);
  ::chmod(d.p.c_str(), 0755);
  // `ready` carries bytes from the child to the parent and `verdict` the other way. The child
  // takes its names and reports, the parent claims and answers, then the child tries to connect
  // and reports the outcome.
  int ready[2], verdict[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(verdict), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. The child leaves by _exit, so it runs no destructors and does not delete the parent's
    // folder; each exit code marks the step that failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // What another user could take first: the abstract name, and names in a folder of theirs.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    // An abstract name starts with a NUL byte and is as long as the address length says. Passing
    // the whole structure would count the trailing zeros and bind a different name.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) _exit(3);
    int in_theirs = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un b{};
    b.sun_family = AF_UNIX;
    const std::string path = (theirs / name).string();
    // The structure was zeroed, so the copied path is already terminated and the full size can be
    // passed to bind.
    std::memcpy(b.sun_path, path.data(), path.size());
    if (bind(in_theirs, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || listen(in_theirs, 4) != 0) _exit(4);
    char one = 'r';
    if (::write(ready[1], &one, 1) != 1) _exit(5);
    if (::read(verdict[0], &one, 1) != 1) _exit(6);  // our instance is up: try to reach it
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un o{};
    o.sun_family = AF_UNIX;
    const std::string our_path = (ours / name).string();
    std::memcpy(o.sun_path, our_path.data(), our_path.size());
    // EACCES is the one error that shows the folder's mode stopped the child. A missing socket or
    // one without a listener would fail differently and come out as '?'.
    char got = connect(c, reinterpret_cast<sockaddr*>(&o), sizeof o) == 0 ? 'y' : (errno == EACCES ? 'n' : '?');
    if (::write(ready[1], &got, 1) != 1) _exit(7);
    _exit(0);
  }
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  auto folder = platform::linux_impl::instance_folder(theirs.string(), ours);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, ours);
  auto claim = platform::linux_impl::claim_single_instance(*folder, name, {});
  ASSERT_TRUE(claim) << claim.error();
  // Becoming first here shows that the names the child holds do not count as a running instance.
  ASSERT_TRUE(claim->first);
  FirstInstance first{std::move(claim->first), {}, {}};
  ASSERT_EQ(::write(verdict[1], "go", 1), 1);
  char reached = 0;
  ASSERT_EQ(read(ready[0], &reached, 1), 1);
  EXPECT_EQ(reached, 'n');  // refused by the folder's mode
  // After the other user was turned away, a later launch by the same user must still get through.
  auto [done, became_first] = second_launch(first, *folder, name, {"vorpane://install-plugin?id=x"});
  EXPECT_TRUE(done);
  EXPECT_FALSE(became_first);
  EXPECT_EQ(first.args, std::vector<std::string>{"vorpane://install-plugin?id=x"});
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], verdict[0], verdict[1]}) close(fd);
}

// Folders of an older version, made with the usual modes, become this user's alone; links and what
// they lead to are left as they are.
TEST(PrivateFiles, ATreeIsMadePrivateWhetherNewOrThereBefore) {
  TempDir d;
  const fs::path old = d.p / "data/webview", fresh = d.p / "cache/vorpane/webview", outside = d.p / "outside.txt";
  struct Entry {
    fs::path path;
    // `after` also serves as the kind of entry when the tree is built, so a file must not be given
    // 0700.
    mode_t before, after;  // a folder when `after` is 0700
  };
  // Folders stand before the files in them, because the entries are created in this order. The
  // script loses its execute bits: files end at 0600 whatever they had.
  const std::vector<Entry> tree = {
      {old, 0755, 0700},
      {old / "cookies.sqlite", 0644, 0600},
      {old / "localstorage", 0775, 0700},
      {old / "localstorage/app_localhost_0.localstorage", 0664, 0600},
      {old / "localstorage/run.sh", 0755, 0600},
      {old / "deep/er/still", 0777, 0700},
  };
  for (const Entry& e : tree) {
    if (e.after == 0700) {
      fs::create_directories(e.path);
    } else {
      std::ofstream(e.path) << "x";
    }
  }
  // Set in a second pass with chmod, since modes given at creation are cut by the process's umask.
  for (const Entry& e : tree) ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0);
  // chmod follows links, so a walk that changed the link inside the tree would turn this file's
  // 0644 into 0600.
  std::ofstream(outside) << "not ours to change";
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, old / "link");
  ::chmod((d.p / "data").c_str(), 0755);

  for (const fs::path& folder : {old, fresh}) ASSERT_TRUE(platform::linux_impl::make_private_tree(folder));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // lstat looks at a link itself rather than its target. A path that is missing gives 0, which
    // matches none of the expected modes.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const Entry& e : tree) EXPECT_EQ(mode(e.path), e.after) << e.path;
  // The parents made on the way to a new folder are private as well, unlike the existing data
  // folder, which keeps its mode.
  for (const fs::path& p : {d.p / "cache", d.p / "cache/vorpane", fresh}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(outside), 0644u);
  EXPECT_EQ(mode(d.p / "data"), 0755u);  // only the folder named and what it holds
  EXPECT_TRUE(fs::is_symlink(old / "link"));
}

// The process's new files are private; a program it starts gets the mask it had before.
TEST(PrivateFiles, NewFilesArePrivateButStartedProgramsKeepTheUsersMask) {
  TempDir d;
  // The umask belongs to the whole process, so the test runs in a child and leaves the other
  // tests' mask alone. The exit code tells which check failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct Recorder final : platform::Opener {
      mode_t seen = 0;
      util::Result<void> open_url(const std::string&) override {
        // The mask can be read only by setting it, so it is replaced and put back at once.
        seen = ::umask(0);
        ::umask(seen);
        return {};
      }
      util::Result<void> open_path(const std::string& p) override { return open_url(p); }
      util::Result<void> reveal_item(const std::string& p) override { return open_url(p); }
    };
    ::umask(022);
    auto inner = std::make_unique<Recorder>();
    // Ownership moves into the wrapper on the next line; this pointer stays usable as long as
    // `opener` lives.
    Recorder* rec = inner.get();
    auto opener = platform::linux_impl::create_files_privately(std::move(inner));
    // A stream asks for 0666: under the mask 022 that would give 0644, and 0600 shows that 077 was
    // in force.
    std::ofstream(d.p / "new.txt") << "x";
    struct stat st {};
    if (::stat((d.p / "new.txt").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) _exit(2);
    if (!opener->open_url("https://example.com") || rec->seen != 022) _exit(3);
    // Still 077 after the call, so the wrapper restored the private mask once the inner opener
    // returned.
    mode_t now = ::umask(0);
    _exit(now == 077 ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DeepLinks, PickTheSchemesLinksAndAnnounceLaterOnes) {
  std::vector<std::vector<std::string>> announced;
  auto d = platform::linux_impl::make_deep_links("vorpane", {"--minimized", "vorpane://start", "https://x"},
                                                 [&](const std::vector<std::string>& l) { announced.push_back(l); });
  // Links from the program's own start are kept for asking but not announced; the flag and the
  // other scheme are left out.
  EXPECT_EQ(d->current(), std::vector<std::string>{"vorpane://start"});
  d->handle_arguments({"--x"});
  EXPECT_TRUE(announced.empty());
  // Two links in one launch make one announcement in their given order, and a bare scheme counts
  // as a link.
  d->handle_arguments({"vorpane://a", "other", "vorpane://"});
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], (std::vector<std::string>{"vorpane://a", "vorpane://"}));
  // The new links replace the ones from the start instead of being added to them.
  EXPECT_EQ(d->current(), announced[0]);
}

}  // namespace
