// The plug-in file services: the deny-list on canonical paths by whole components, read limits and
// errors, metadata, and the glob matcher's syntax, matching and ordering.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "plugins/file_access.hpp"
#include "plugins/glob.hpp"
#include "support/file_server.hpp"
#include "unit/plugins/fixture.hpp"

namespace plugins_test {
namespace {

// Gives each test a home folder with one key file that must be refused and one note that may be
// read. Most tests then send whole commands through call(), so the argument parsing and the error
// texts are checked along with the file access.
class PluginFiles : public PluginsTest {
 protected:
  PluginFiles() {
    write_file(home_ / ".ssh/id_ed25519", "secret key");
    write_file(home_ / "notes.txt", "hello");
    // The working folder belongs to the whole process, and some tests move it into their own tree.
    // The destructor puts it back before the base class's destructor runs.
    chdir_back_ = fs::current_path();
  }
  ~PluginFiles() override { fs::current_path(chdir_back_); }
  // extra is pasted as raw JSON behind the path, so it has to start with a comma, as in
  // ,"maxBytes":10.
  Answer read_text(const std::string& path, const std::string& extra = "") {
    return call("plugin_fs_read_text", R"({"path":)" + quoted(path) + extra + "}");
  }
  fs::path chdir_back_;
};

TEST_F(PluginFiles, DenyListComparesCanonicalPathsByWholeComponents) {
  write_file(home_ / ".sshx/config", "not a key folder");
  // The folder x must exist, or "x/../.ssh" could not be resolved and the answer would be another
  // error than the refusal.
  fs::create_directories(home_ / "x");
  write_file(base_ / "project/.ssh/config", "a folder named .ssh outside the home folder");
  write_file(home_ / ".SSH/key", "another spelling");
  write_file(home_ / ".netrc", "machine x password y");
  write_file(home_ / ".config/chromium/Default/Cookies", "c");
  write_file(home_ / ".local/share/keyrings/login.keyring", "k");
  write_file(home_ / ".claude/.credentials.json", "{}");
  write_file(home_ / ".claude/settings.json", "{}");
  write_file(data_ / "vorpane.db", "db");
  write_file(data_ / "plugins/com.example/data.json", "{}");
  fs::create_symlink(home_ / ".ssh/id_ed25519", base_ / "innocent-link");
  // Makes the relative row ".ssh/id_ed25519" point into the test's home.
  fs::current_path(home_);

  struct Case {
    std::string path;
    bool denied;
  };
  const std::vector<Case> cases = {
      {(home_ / ".ssh/id_ed25519").string(), true},
      {(home_ / ".ssh").string(), true},                  // the folder itself
      {(home_ / "x/../.ssh/id_ed25519").string(), true},  // ".." resolved first
      {(home_ / "./.ssh//id_ed25519").string(), true},
      {".ssh/id_ed25519", true},                          // relative to the working folder
      {(base_ / "innocent-link").string(), true},         // a link into the folder
      {(home_ / ".SSH/key").string(), true},              // compared lower-cased
      {(home_ / ".sshx/config").string(), false},         // a longer name is another folder
      {(base_ / "project/.ssh/config").string(), false},  // only the home folder's .ssh
      {(home_ / ".netrc").string(), true},
      {(home_ / ".config/chromium/Default/Cookies").string(), true},
      {(home_ / ".local/share/keyrings/login.keyring").string(), true},
      {(home_ / ".claude/.credentials.json").string(), true},
      {(home_ / ".claude/settings.json").string(), false},
      {(data_ / "vorpane.db").string(), true},                      // this program's own data
      {(data_ / "plugins/com.example/data.json").string(), false},  // but plug-ins may read their folder
      {(home_ / "notes.txt").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = read_text(c.path);
    if (c.denied) {
      EXPECT_EQ(a, error("path is in sensitive deny-list"));
      // Metadata and raw bytes are refused with the same text as the contents, so no command tells
      // more about a denied path than another.
      EXPECT_EQ(call("plugin_fs_stat", R"({"path":)" + quoted(c.path) + "}"), error("path is in sensitive deny-list"));
      EXPECT_EQ(call("plugin_fs_read_bytes", R"({"path":)" + quoted(c.path) + "}"),
                error("path is in sensitive deny-list"));
    } else {
      EXPECT_TRUE(a.ok || fs::is_directory(c.path)) << a;
    }
  }
  // The system-wide prefixes hold without a home folder, too.
  env_->home_dir.reset();
  EXPECT_TRUE(plugins::is_sensitive_path(*env_, "/etc/ssh/ssh_host_ed25519_key"));
  EXPECT_TRUE(plugins::is_sensitive_path(*env_, "/etc/ssh"));
  // This path starts with the same characters as the denied /etc/ssh, but its component is
  // sshd_banner, so a plain prefix comparison would wrongly refuse it.
  EXPECT_FALSE(plugins::is_sensitive_path(*env_, "/etc/sshd_banner"));
  // With the home folder unset, the rules for folders in the home have nothing to be anchored to,
  // so the path refused above is now let through.
  EXPECT_FALSE(plugins::is_sensitive_path(*env_, home_ / ".ssh/id_ed25519"));
}

// What is opened is what is judged: hard links, /proc and /sys, each denied folder of this desktop,
// a $HOME and XDG folders that differ from the account's, and the files that stay readable.
TEST_F(PluginFiles, OpenedFilesAreJudgedAsOpened) {
  // Both folders lie beside home_, not in it, so the rules for home_ do not reach them. The
  // entries in also_denied have to.
  const fs::path other_home = base_ / "env-home", xdg_config = base_ / "xdg-config";
  env_->also_denied.homes = {other_home};
  env_->also_denied.config_homes = {xdg_config};
  write_file(home_ / "public/id", "public");
  write_file(other_home / ".claude/.credentials.json", "{\"token\":1}");
  write_file(other_home / "notes.txt", "readable");
  write_file(xdg_config / "discord/settings.json", "{}");
  write_file(xdg_config / "editor/settings.json", "{}");
  write_file(base_ / "outside.txt", "o");
  // Nothing in the path "hard-outside" points to .ssh, and a hard link has no target to resolve,
  // so comparing canonical paths could not catch it. outside.txt, next to it but with one name,
  // stays readable.
  ASSERT_EQ(::link((home_ / ".ssh/id_ed25519").c_str(), (base_ / "hard-outside").c_str()), 0);
  write_file(home_ / "two-names.txt", "t");
  // Neither of these names is on a deny-list. The row for two-names.txt is refused because the
  // file has a second name.
  ASSERT_EQ(::link((home_ / "two-names.txt").c_str(), (home_ / "second-name.txt").c_str()), 0);
  fs::create_symlink(home_ / "notes.txt", base_ / "notes-link");
  // A relative target is resolved from the folder that holds the link, here base_. It comes out as
  // home/public, so "relative-link/id" reads home_/public/id.
  fs::create_symlink("home/./public/../public", base_ / "relative-link");
  const std::vector<std::string> denied_files = {
      ".ssh/id_ed25519",
      ".aws/credentials",
      ".gnupg/private-keys-v1.d/k.key",
      ".config/discord/Local Storage/leveldb/000.log",
      ".config/kwalletrc",
      ".local/share/kwalletd/kdewallet.kwl",
      ".local/share/keyrings/login.keyring",
      ".kde/share/apps/kwallet/kdewallet.kwl",
      ".local/state/vorpane/logs/vorpane.log.2026-01-01",
      ".cache/vorpane/webview/WebKitCache/Version 16/salt",
      ".local/share/com.vorpane.desktop/vorpane.db",
      ".mozilla/firefox/profiles.ini",
      ".config/google-chrome/Default/Login Data",
      ".password-store/x.gpg",
      ".docker/config.json",
      ".kube/config",
      ".config/gh/hosts.yml",
  };
  // Every listed file is really created, so a refusal below cannot be mistaken for the error about
  // a missing file. The loop further down turns each name into a denied row.
  for (const std::string& f : denied_files) write_file(home_ / f, "secret");

  struct Case {
    std::string path;
    std::string answer;  // "" when the file is read
  };
  const std::string denied = "path is in sensitive deny-list";
  std::vector<Case> cases = {
      {(base_ / "hard-outside").string(), denied},   // the user's own file with two names
      {(home_ / "two-names.txt").string(), denied},  // any file with two names in the home
      {"/proc/self/environ", denied},
      {"/proc/self/cwd/notes.txt", denied},  // /proc's links are not followed
      {"/sys/kernel/mm/transparent_hugepage/enabled", denied},
      {"/dev/stdin", denied},                                         // a link into /proc
      {(other_home / ".claude/.credentials.json").string(), denied},  // $HOME differs from the account's
      {(xdg_config / "discord/settings.json").string(), denied},      // XDG folders from the environment
      {(home_ / "notes.txt").string(), ""},
      {(base_ / "notes-link").string(), ""},
      {(base_ / "relative-link/id").string(), ""},
      {(other_home / "notes.txt").string(), ""},
      {(xdg_config / "editor/settings.json").string(), ""},
      {(base_ / "outside.txt").string(), ""},
      {(data_ / "plugins/com.example/data.json").string(), ""},
      {"/etc/hostname", ""},
  };
  // Has to come before the loop over the cases, where this file is one of the readable rows.
  write_file(data_ / "plugins/com.example/data.json", "{}");
  for (const std::string& f : denied_files) cases.push_back({(home_ / f).string(), denied});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = call("plugin_fs_read_bytes", R"({"path":)" + quoted(c.path) + "}");
    if (c.answer.empty()) {
      // Success is enough here, as the contents of rows such as /etc/hostname differ between
      // machines.
      EXPECT_TRUE(a.ok) << a;
    } else {
      EXPECT_EQ(a, error(c.answer));
      EXPECT_EQ(call("plugin_fs_stat", R"({"path":)" + quoted(c.path) + "}"), error(c.answer));
    }
  }
}

// Other programs' credential stores: each is refused by every read, the files beside them are read.
TEST_F(PluginFiles, CredentialStoresOfOtherProgramsAreDenied) {
  const fs::path tmp = base_ / "tmp", xauth = base_ / "run/user/gdm/Xauthority";
  // Single files named in the environment rather than found by a fixed place. The file notes
  // beside xauth stays readable, which shows that the entry covers the file and not its folder.
  env_->also_denied.files = {xauth, tmp / "krb5cc_named"};
  struct Case {
    fs::path path;
    bool denied;
  };
  // Many denied rows have a near miss that must be readable: .npmrc and .npmrc.bak, .config/gcloud
  // and .config/gcloudx, .bash_history in the home and the same name in a project. When a rule is
  // widened, add the nearest name that should stay readable.
  const std::vector<Case> cases = {
      {home_ / ".npmrc", true},
      {home_ / ".npmrc.bak", false},
      {home_ / ".pypirc", true},
      {home_ / ".cargo/credentials.toml", true},
      {home_ / ".cargo/credentials", true},
      {home_ / ".cargo/config.toml", false},
      {home_ / ".vault-token", true},
      {home_ / ".config/gcloud/credentials.db", true},
      {home_ / ".config/gcloud/application_default_credentials.json", true},
      {home_ / ".config/gcloudx/notes", false},
      {home_ / ".azure/msal_token_cache.json", true},
      {home_ / ".aws/credentials", true},
      {home_ / ".config/rclone/rclone.conf", true},
      {home_ / ".config/rclone-notes.txt", false},
      {home_ / ".Xauthority", true},
      {xauth, true},  // where $XAUTHORITY points
      {base_ / "run/user/gdm/notes", false},
      {home_ / ".bash_history", true},
      {home_ / ".zsh_history", true},
      {home_ / ".python_history", true},
      {home_ / ".local/share/fish/fish_history", true},
      {home_ / ".bashrc", false},
      {home_ / "_history", false},
      {home_ / "project/.bash_history", false},  // only a home's own histories
      {home_ / ".local/share/TelegramDesktop/tdata/key_datas", true},
      {home_ / ".var/app/org.telegram.desktop/data/TelegramDesktop/tdata/key_datas", true},
      {home_ / "snap/telegram-desktop/current/.local/share/TelegramDesktop/tdata/key_datas", true},
      {home_ / ".config/Signal/config.json", true},
      {home_ / ".var/app/org.signal.Signal/config/Signal/config.json", true},
      {home_ / ".config/SignalX/notes", false},
      {home_ / ".gnupg/pubring.kbx", true},
      {home_ / ".ssh/known_hosts", true},
      {tmp / "krb5cc_1000", true},
      {tmp / "krb5cc_1000_Ab12Cd", true},
      {base_ / "run/user/1000/krb5cc/tkt", true},
      {tmp / "krb5cc_named", true},
      {tmp / "krb5.conf", false},
      {tmp / "krb5cc.txt", false},
  };
  // All files get the same text, so a readable row can be compared with the exact answer
  // "content".
  for (const Case& c : cases) write_file(c.path, "content");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string path = quoted(c.path.string());
    if (c.denied) {
      const Answer refused = error("path is in sensitive deny-list");
      EXPECT_EQ(read_text(c.path.string()), refused);
      EXPECT_EQ(call("plugin_fs_read_bytes", R"({"path":)" + path + "}"), refused);
      EXPECT_EQ(call("plugin_fs_stat", R"({"path":)" + path + "}"), refused);
    } else {
      EXPECT_EQ(read_text(c.path.string()), ok(quoted("content")));
    }
    // The pattern is the plain path without wildcards, so it can match this one file at most.
    Answer globbed = call("plugin_fs_glob", R"({"pattern":)" + path + "}");
    // A glob leaves a denied file out, so the usual sign of a refusal is the empty list "[]". An
    // error answer would count as not listed too.
    EXPECT_EQ(globbed.ok && globbed.text != "[]", !c.denied) << globbed;
  }
}

// The environment names the X session's cookie and the Kerberos cache wherever they are.
TEST(DenyList, TakesCredentialFilesFromTheEnvironment) {
  struct Case {
    const char* xauthority;
    const char* krb5ccname;
    std::vector<std::string> denied, readable;
  };
  // "FILE:" is cut off and the rest is one file. "DIR:" covers what lies in the folder, as
  // tickets/tkt1 shows. "KEYRING:" names no file, and a relative XAUTHORITY is ignored, so the
  // last row denies nothing. Its path /persistent:1000 checks that no piece of the keyring name is
  // taken for a file.
  const Case cases[] = {
      {"/run/user/1000/gdm/Xauthority",
       "FILE:/var/tmp/tickets",
       {"/run/user/1000/gdm/Xauthority", "/var/tmp/tickets"},
       {"/run/user/1000/gdm/notes", "/var/tmp/other"}},
      {"/run/xauth-x", "DIR:/run/user/1000/tickets", {"/run/xauth-x", "/run/user/1000/tickets/tkt1"}, {"/run/xauth-y"}},
      {"relative/Xauthority", "KEYRING:persistent:1000", {}, {"relative/Xauthority", "/persistent:1000"}},
  };
  const char* old_x = std::getenv("XAUTHORITY");
  const char* old_k = std::getenv("KRB5CCNAME");
  // setenv() may overwrite or move the text that getenv() pointed to, so the values are copied
  // first. After that the old pointers serve just to tell whether a variable was set.
  const std::string keep_x = old_x ? old_x : "", keep_k = old_k ? old_k : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xauthority);
    ::setenv("XAUTHORITY", c.xauthority, 1);
    ::setenv("KRB5CCNAME", c.krb5ccname, 1);
    // Built anew in each round, after the variables are set, so that it sees this row's values.
    const platform::files::DenyList deny(platform::files::GuardFolders::desktop());
    for (const auto& p : c.denied) EXPECT_TRUE(deny.denies(p)) << p;
    for (const auto& p : c.readable) EXPECT_FALSE(deny.denies(p)) << p;
  }
  // A variable that was unset must be removed again, as an empty value is not the same as none.
  auto restore = [](const char* name, const char* had, const std::string& value) {
    if (had)
      ::setenv(name, value.c_str(), 1);
    else
      ::unsetenv(name);
  };
  // The checks above are EXPECTs, which carry on after a failure, so the restoring is reached. An
  // ASSERT in the loop would return early and leave the changed variables to later tests.
  restore("XAUTHORITY", old_x, keep_x);
  restore("KRB5CCNAME", old_k, keep_k);
}

// A link swapped back and forth between a readable folder and a key folder while the same path is
// read: each read gives the readable file or the refusal, never the key.
TEST_F(PluginFiles, LinkSwappedBetweenCheckAndOpenNeverLeaks) {
  // The file has the same name as the key in .ssh, so one path leads to either file depending on
  // where the link points. The contents, "public" and "secret key", tell which one was opened.
  write_file(home_ / "public/id_ed25519", "public");
  const fs::path link = base_ / "swap", spare = base_ / "swap.next";
  fs::create_symlink(home_ / "public", link);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Each round builds the new link under the spare name and renames it over the old one, so the
    // path does not go missing in between. A read would otherwise fail with a third answer that
    // the loop below does not accept.
    for (bool to_keys = true; !stop; to_keys = !to_keys) {
      std::error_code ec;
      // Clears a spare link left by a round whose rename failed. The error codes are passed in so
      // that a failure does not throw, since an exception leaving the thread would end the
      // process.
      fs::remove(spare, ec);
      fs::create_symlink(to_keys ? home_ / ".ssh" : home_ / "public", spare, ec);
      fs::rename(spare, link, ec);  // atomic replacement of the link
    }
  });
  const std::string path = (link / "id_ed25519").string();
  int read = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    // Calls the reader directly, without building and parsing a command, so that the 3000 rounds
    // stay close together.
    auto r = plugins::read_text(*env_, path, std::nullopt);
    if (r) {
      ASSERT_EQ(*r, "public");
      ++read;
    } else {
      ASSERT_EQ(r.error(), "path is in sensitive deny-list");
      ++refused;
    }
  }
  // Must come before join(), as the swapper runs until it sees the flag.
  stop = true;
  swapper.join();
  // How many reads meet each folder depends on the scheduler, so the two counts are not checked
  // one by one.
  EXPECT_EQ(read + refused, 3000);
}

TEST_F(PluginFiles, ReadLimitsAndErrors) {
  const fs::path exact = base_ / "exact.bin", over = base_ / "over.bin", huge = base_ / "huge.bin";
  // 5242880 is 5 * 1024 * 1024, the default limit, and 5242881 is one byte past it. 70000000 lies
  // above the hard ceiling of 67108864, which is 64 * 1024 * 1024.
  for (auto [p, size] : {std::pair{exact, 5242880}, {over, 5242881}, {huge, 70000000}}) {
    write_file(p, "");
    fs::resize_file(p, static_cast<std::uintmax_t>(size));  // sparse: no need to write it
  }
  write_file(base_ / "empty", "");
  // A lone E9 byte is not valid UTF-8, so the text command refuses this file while the bytes
  // commands return it as 233.
  write_file(base_ / "latin1.txt", "caf\xE9");
  // The last three bytes are a real U+FFFD. It is valid text and must not be taken for the mark of
  // a failed decoding.
  write_file(base_ / "utf8.txt", "caf\xC3\xA9 \xEF\xBF\xBD");

  struct Case {
    std::string command;
    fs::path path;
    std::string extra;
    Answer answer;
  };
  // Asking for 100000000 bytes is cut down to the ceiling, and the error names the ceiling instead
  // of the number asked for. A limit of 0 is a real limit that an empty file meets, while null
  // means the default. For /dev/zero the reported size is 11, the limit plus one: the reader stops
  // as soon as it knows there is too much.
  const std::vector<Case> cases = {
      {"plugin_fs_read_bytes", over, "", error("file size 5242881 exceeds maxBytes 5242880")},
      {"plugin_fs_read_bytes", huge, R"(,"maxBytes":100000000)", error("file size 70000000 exceeds maxBytes 67108864")},
      {"plugin_fs_read_bytes", base_ / "empty", R"(,"maxBytes":0)", ok("[]")},
      {"plugin_fs_read_bytes", base_ / "latin1.txt", R"(,"maxBytes":0)", error("file size 4 exceeds maxBytes 0")},
      {"plugin_fs_read_bytes", base_ / "latin1.txt", R"(,"maxBytes":null)", ok("[99,97,102,233]")},
      // The host's form answers with the bytes themselves, under the limits and errors of the
      // bytes command.
      {"plugin_fs_read_bytes_binary", over, "", error("file size 5242881 exceeds maxBytes 5242880")},
      {"plugin_fs_read_bytes_binary", base_ / "latin1.txt", R"(,"maxBytes":3)",
       error("file size 4 exceeds maxBytes 3")},
      {"plugin_fs_read_bytes_binary", base_ / "missing", "", error("canonicalize: No such file or directory")},
      {"plugin_fs_read_bytes_binary", home_ / ".ssh/id_ed25519", "", error("path is in sensitive deny-list")},
      {"plugin_fs_read_bytes_binary", base_ / "empty", "", bytes_answer("")},
      {"plugin_fs_read_bytes_binary", base_ / "latin1.txt", "", bytes_answer("caf\xE9")},
      {"plugin_fs_read_text", base_ / "latin1.txt", "", error("read: stream did not contain valid UTF-8")},
      {"plugin_fs_read_text", base_ / "utf8.txt", "", ok(quoted("caf\xC3\xA9 \xEF\xBF\xBD"))},
      {"plugin_fs_read_text", base_ / "missing", "", error("canonicalize: No such file or directory")},
      {"plugin_fs_read_text", base_, "", error("read: Is a directory")},
      // A device without a size is read up to the limit only.
      {"plugin_fs_read_bytes", "/dev/zero", R"(,"maxBytes":10)", error("file size 11 exceeds maxBytes 10")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path.string() + c.extra);
    EXPECT_EQ(call(c.command, R"({"path":)" + quoted(c.path.string()) + c.extra + "}"), c.answer);
  }
  // A named pipe without a writer reads as empty instead of holding a thread.
  ASSERT_EQ(mkfifo((base_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(call("plugin_fs_read_text", R"({"path":)" + quoted((base_ / "pipe").string()) + "}"), ok(R"("")"));

  // A file of exactly the limit is still read.
  Answer whole = call("plugin_fs_read_bytes", R"({"path":)" + quoted(exact.string()) + "}");
  // The answer is a list of 5242880 zeros, over ten million characters, so a failure prints just
  // its start.
  ASSERT_TRUE(whole.ok) << whole.text.substr(0, 200);
  EXPECT_EQ(nlohmann::json::parse(whole.text).size(), 5242880u);

  // The file itself is within the default limit, so the refusal can come from the argument alone.
  // Negative, fractional and quoted numbers are all refused, not rounded or converted.
  for (const char* bad : {R"(,"maxBytes":-1)", R"(,"maxBytes":1.5)", R"(,"maxBytes":"10")"}) {
    Answer a = call("plugin_fs_read_text", R"({"path":)" + quoted(exact.string()) + bad + "}");
    EXPECT_FALSE(a.ok);
    // Position 0 means that the message starts with this text. What follows it is left open.
    EXPECT_EQ(a.text.find("invalid args `maxBytes` for command `plugin_fs_read_text`"), 0u) << a.text;
  }
  // File work starts no HTTP: a back end whose plug-ins fetch nothing never loads libcurl.
  EXPECT_FALSE(test_support::mapped("libcurl"));
}

// Every byte value, at lengths around the reader's and the encoders' blocks: the two forms carry
// the same bytes.
TEST_F(PluginFiles, BothByteFormsCarryTheSameBytes) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u, 257u, 65536u, 65537u, 70000u}) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    // 167 is odd, so 256 neighbouring positions give 256 different values, and each file of 256
    // bytes or more holds every byte value. Adding n makes the start differ between lengths: for n
    // = 3 the bytes are 3, 170 and 81, the last being 337 - 256.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 167 + n) & 0xFF);
    const fs::path f = base_ / ("bytes-" + std::to_string(n));
    write_file(f, bytes);
    const std::string args = R"({"path":)" + quoted(f.string()) + "}";
    // The answer is a JSON list of numbers, converted here to bytes. For n = 0 both forms must
    // give an empty result, not an error.
    std::vector<std::uint8_t> as_numbers = value("plugin_fs_read_bytes", args);
    EXPECT_EQ(std::string(as_numbers.begin(), as_numbers.end()), bytes);
    EXPECT_EQ(call("plugin_fs_read_bytes_binary", args), bytes_answer(bytes));
  }
}

TEST_F(PluginFiles, StatDescribesCanonicalPaths) {
  const fs::path old = base_ / "old.txt";
  write_file(old, "12345");
  // The first entry leaves the access time as it is. The second sets the modification time to one
  // day before 1970.
  const timespec before_epoch[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), before_epoch, 0), 0);
  fs::create_symlink(old, base_ / "link.txt");

  // Asked through the link, the answer carries the target's path. The time before 1970 comes out
  // as 0, because mtimeMs does not go below zero.
  EXPECT_EQ(value("plugin_fs_stat", R"({"path":)" + quoted((base_ / "link.txt").string()) + "}"),
            nlohmann::json({{"path", old.string()}, {"size", 5}, {"mtimeMs", 0}, {"isDir", false}}));
  auto folder = value("plugin_fs_stat", R"({"path":)" + quoted((home_ / ".").string()) + "}");
  EXPECT_EQ(folder["path"], home_.string());
  EXPECT_EQ(folder["isDir"], true);
  // A folder's size is given as 0, whatever the file system reports for it.
  EXPECT_EQ(folder["size"], 0);
  // Checks the unit: the present time in seconds would be about a thousand times smaller and fail.
  EXPECT_GT(folder["mtimeMs"].get<std::uint64_t>(), 1'600'000'000'000u);
  // A missing file is an answer here, null, whereas the read commands return an error for it.
  EXPECT_EQ(call("plugin_fs_stat", R"({"path":)" + quoted((base_ / "missing").string()) + "}"), ok("null"));
}

TEST_F(PluginFiles, HomeFolderComesFromTheEnvironmentOnly) {
  EXPECT_EQ(call("plugin_fs_home_dir"), ok(quoted(home_.string())));
  env_->home_dir.reset();
  // There is no falling back to the account's home folder when the environment has none.
  EXPECT_EQ(call("plugin_fs_home_dir"), error("no home dir"));
}

TEST(GlobPattern, SyntaxErrorsNameTheirPosition) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[", "Pattern syntax error near position 0: invalid range pattern"},
      {"a/[]", "Pattern syntax error near position 2: invalid range pattern"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
      {"a***", "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`"},
      {"a**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"a/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
  };
  for (const Case& c : cases) {
    auto g = plugins::GlobPattern::compile(c.pattern);
    ASSERT_FALSE(g) << c.pattern;
    EXPECT_EQ(g.error(), c.error) << c.pattern;
  }
}

TEST(GlobPattern, NamesMatchLikeShellWildcards) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  // Unlike in most shells, "*" also matches a leading dot. "?" takes one character and not one
  // byte, so it matches the two-byte é. "a*b*c" against "aXbYbZc" has to stretch its second star
  // over a further b to reach the final c. A "]" or "-" in first place is a plain member of the
  // class.
  const std::vector<Case> cases = {
      {"*.txt", "a.txt", true},   {"*.txt", ".hidden.txt", true},
      {"*.txt", "a.TXT", false},  {"?.txt", "ab.txt", false},
      {"??.txt", "ab.txt", true}, {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false}, {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},    {"[!abc]x", "dx", true},
      {"[!abc]x", "ax", false},   {"[a-c]", "b", true},
      {"[]]", "]", true},         {"[!]]", "a", true},
      {"[-a]", "-", true},        {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
      {"?", "\xC3\xA9", true},    {"*", "", true},
  };
  for (const Case& c : cases) {
    auto g = plugins::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern << ": " << g.error();
    // These patterns hold no slash, so component 0 is the whole pattern.
    EXPECT_EQ(g->matches_name(0, c.name), c.matches) << c.pattern << " vs " << c.name;
  }
}

TEST_F(PluginFiles, GlobWalksFoldersSortsAndLeavesOutDeniedMatches) {
  const fs::path t = base_ / "tree";
  for (const char* f : {"b.txt", "B.txt", "a.md", ".hidden.txt", "sub/c.txt", "sub/deep/d.txt", "sub/deep/e.md"})
    write_file(t / f, "x");
  // The link leads back to the root of the tree, so a walk that followed it would list the same
  // files again under longer and longer paths.
  fs::create_symlink(t, t / "sub/loop");  // a cycle for "**"
  fs::create_symlink(home_ / ".ssh", t / "keys");

  // Keeps the order of the answer, so the comparisons below check the sorting as well as the
  // matches.
  auto paths = [&](const std::string& pattern) {
    std::vector<std::string> out;
    for (const auto& f : value("plugin_fs_glob", R"({"pattern":)" + quoted(pattern) + "}")) out.push_back(f["path"]);
    return out;
  };
  const std::string T = t.string();
  // The order is by byte value: "." comes before "B", and "B" before "b".
  EXPECT_EQ(paths(T + "/*.txt"), (std::vector<std::string>{T + "/.hidden.txt", T + "/B.txt", T + "/b.txt"}));
  // "**" also stands for no folder at all, which is how a.md directly in the tree matches.
  // Entering sub/loop would have added sub/loop/a.md.
  EXPECT_EQ(paths(T + "/**/*.md"), (std::vector<std::string>{T + "/a.md", T + "/sub/deep/e.md"}));
  // A closing "**" lists folders and files alike, but not the folder sub itself. The link sub/loop
  // is listed and not entered.
  EXPECT_EQ(paths(T + "/sub/**"), (std::vector<std::string>{T + "/sub/c.txt", T + "/sub/deep", T + "/sub/deep/d.txt",
                                                            T + "/sub/deep/e.md", T + "/sub/loop"}));
  EXPECT_EQ(paths(T + "/s?b/[cd].txt"), (std::vector<std::string>{T + "/sub/c.txt"}));
  // No match is an empty list, not an error.
  EXPECT_EQ(paths(T + "/nothing*"), std::vector<std::string>{});
  // Denied by the matched text, by "..", and through a link.
  EXPECT_EQ(paths(home_.string() + "/.ssh/*"), std::vector<std::string>{});
  EXPECT_EQ(paths(T + "/../home/.ssh/*"), std::vector<std::string>{});
  EXPECT_EQ(paths(T + "/keys/*"), std::vector<std::string>{});
  // The link's own name is harmless, but it leads to the key folder, so the link is left out too.
  EXPECT_EQ(paths(T + "/k*"), std::vector<std::string>{});

  fs::current_path(t);
  // A relative pattern is walked from the working folder, and its matches keep their relative
  // paths.
  auto rel = value("plugin_fs_glob", R"({"pattern":"sub/*.txt"})");
  ASSERT_EQ(rel.size(), 1u);
  // The modification time cannot be known beforehand, so it is copied from the answer. The other
  // fields are compared with fixed values.
  EXPECT_EQ(rel[0],
            nlohmann::json({{"path", "sub/c.txt"}, {"size", 1}, {"mtimeMs", rel[0]["mtimeMs"]}, {"isDir", false}}));
  auto dir = value("plugin_fs_glob", R"({"pattern":"su?"})");
  ASSERT_EQ(dir.size(), 1u);
  EXPECT_EQ(dir[0]["isDir"], true);
  EXPECT_EQ(dir[0]["size"], 0);
  EXPECT_EQ(call("plugin_fs_glob", R"({"pattern":"["})"),
            error("invalid pattern: Pattern syntax error near position 0: invalid range pattern"));
}

// A glob answers its first matches up to the bound with a note that the walk was cut; one within
// the bound comes whole, and without the note as the list it always was.
TEST_F(PluginFiles, GlobIsCutAtItsBoundWithANote) {
  const fs::path t = base_ / "tree";
  // Ten folders of ten files give 100 files, exactly the bound used below.
  for (int folder = 0; folder < 10; ++folder)
    for (int i = 0; i < 10; ++i) write_file(t / std::to_string(folder) / std::to_string(i), "");
  // The hour is far more than the walk needs, so the number of entries alone can cut it.
  const plugins::GlobBounds bounds{100, std::chrono::hours(1)};
  // Files only, folders not among the matches: exactly at the bound, then one more.
  auto r = plugins::glob_files(*env_, t.string() + "/*/*", bounds);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 100u);
  EXPECT_EQ(r->cut, std::nullopt);
  write_file(t / "extra", "");
  r = plugins::glob_files(*env_, t.string() + "/**", bounds);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 100u);
  EXPECT_EQ(r->cut, "the walk was cut after 100 entries");
  // A cut answer is sorted like a whole one. Which matches it holds is not fixed here.
  EXPECT_TRUE(std::is_sorted(r->entries.begin(), r->entries.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));

  const std::string pattern = quoted(t.string() + "/*/*");
  auto noted = value("plugin_fs_glob", R"({"withNote":true,"pattern":)" + pattern + "}");
  // The command uses the default bounds, so the 100 files come whole and cut is null. Without
  // withNote the answer is the bare list, with the same entries.
  EXPECT_EQ(noted["entries"].size(), 100u);
  EXPECT_EQ(noted["cut"], nullptr);
  EXPECT_EQ(value("plugin_fs_glob", R"({"pattern":)" + pattern + "}"), noted["entries"]);
}

// A home of more small files than a glob answers: the walk is cut by one of its bounds, and while it
// runs the commands the window sends are answered, from the very thread that sent the glob.
TEST_F(PluginFiles, ABigGlobWalksOffTheDispatchThread) {
  const fs::path t = home_ / "big";
  // Taken from the defaults, so the test follows when the bound changes.
  const std::size_t bound = plugins::GlobBounds{}.max_entries;
  for (std::size_t folder = 0; folder <= 100; ++folder) {
    fs::create_directories(t / std::to_string(folder));
    for (std::size_t i = 0; i < bound / 100; ++i) write_file(t / std::to_string(folder) / std::to_string(i), "");
  }
  // The callback shares ownership of the promise, which therefore lives as long as the callback
  // does, on whichever thread the reply is given.
  auto answered = std::make_shared<std::promise<commands::Reply>>();
  commands::Invocation inv;
  inv.name = "plugin_fs_glob";
  inv.payload = R"({"withNote":true,"pattern":)" + quoted(t.string() + "/**") + "}";
  inv.respond = [answered](commands::Reply r) { answered->set_value(std::move(r)); };
  // The reply is not waited for here. The three commands below are sent while the walk may still
  // be running, and get() then waits for its result.
  commands::dispatch(catalogue_, ctx_, std::move(inv));
  EXPECT_EQ(call("plugin_fs_home_dir"), ok(quoted(home_.string())));
  EXPECT_EQ(read_text((home_ / "notes.txt").string()), ok(R"("hello")"));
  EXPECT_EQ(call("plugin_fs_stat", R"({"path":)" + quoted((home_ / "notes.txt").string()) + "}").ok, true);
  commands::Reply reply = answered->get_future().get();
  ASSERT_TRUE(reply.ok) << reply.json;
  auto got = nlohmann::json::parse(reply.json);
  const std::string cut = got["cut"].get<std::string>();
  // Both notes end in "entries", whose length is 7, so the ending alone does not tell them apart.
  // The note of the time bound also contains ", at ".
  if (cut.find("entries") == cut.size() - 7 && cut.find(", at ") == std::string::npos) {
    EXPECT_EQ(cut, "the walk was cut after " + std::to_string(bound) + " entries");
    EXPECT_EQ(got["entries"].size(), bound);
  } else {  // a slow machine: the time bound came first
    EXPECT_EQ(cut, "the walk was cut after 10 s, at " + std::to_string(got["entries"].size()) + " entries");
    EXPECT_LT(got["entries"].size(), bound);
  }
}

// The time bound, met at once: the walk stops before its first name and says why.
TEST_F(PluginFiles, GlobPastItsTimeAnswersWhatItFound) {
  write_file(base_ / "t/a.txt", "x");
  // The entry bound of 100 is out of reach with one file, so the zero duration is what stops the
  // walk. The note gives the time in seconds, hence "0 s".
  auto r = plugins::glob_files(*env_, (base_ / "t/*").string(), {100, std::chrono::milliseconds(0)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 0u);
  EXPECT_EQ(r->cut, "the walk was cut after 0 s, at 0 entries");
  // One match under a bound of 1 is complete, so there is no note. The limit of 1500 ms leaves
  // ample time for a single file.
  r = plugins::glob_files(*env_, (base_ / "t/*").string(), {1, std::chrono::milliseconds(1500)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->cut, std::nullopt);
}

}  // namespace
}  // namespace plugins_test
