// Protected values through the real Secret Service (gnome-keyring on the test session bus) and the
// key-file fallback; the Noise key pair and the OBS configuration kept with them.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "helpers.hpp"
#include "storage/protect.hpp"
#include "util/encoding.hpp"

namespace {

using namespace storage_test;
namespace linux_impl = platform::linux_impl;

// The result is dereferenced unchecked, so pass valid hex such as the key constants below.
std::string bytes(std::string_view hex) { return *util::from_hex(hex); }

// EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. If stat
// fails, the zeroed struct gives mode 0 and the caller's comparison fails too.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Shared by the keyring and the key-file tests, so both stores must meet the same contract. It
// returns void for the sake of ASSERT, which ends this function but not the calling test.
void round_trip(const storage::Pool& pool) {
  for (std::string secret : {std::string(), std::string("hunter2"), std::string(300, '\x01') + "\xff\x00"}) {
    auto sealed = storage::protect_value(pool, secret);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // Sealed text is lower-case hex throughout, which lets it be stored as an ordinary settings
    // value.
    EXPECT_EQ(sealed->find_first_not_of("0123456789abcdef"), std::string::npos);
    // An empty secret has empty hex, and find() of an empty string succeeds at position 0, so the
    // check would fail for a value that has nothing to reveal.
    if (!secret.empty()) {
      EXPECT_EQ(sealed->find(util::to_hex(secret)), std::string::npos);  // no clear text
    }
    auto opened = storage::unprotect_value(pool, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, secret);
    std::string upper = *sealed;
    // Going through unsigned char keeps std::toupper within the range it is defined for.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(*storage::unprotect_value(pool, upper), secret);  // hex in either case
  }
}

TEST(SecretService, ProtectedValuesRoundTripThroughTheKeyring) {
  // Skipped, not failed, where no session bus offers the service, so the remaining tests stay
  // usable on such a machine.
  if (!linux_impl::secret_service_available()) {
    GTEST_SKIP() << "no Secret Service on the session bus (run the tests under scripts/with-desktop)";
  }
  TempDir dir;
  auto file = dir.path() / "vorpane.db";
  storage::DatabaseOptions options;
  options.secrets = linux_impl::make_secret_service_store();
  std::string sealed;
  {
    auto pool = open_or_die(file, options);
    round_trip(pool);
    // Kept outside the block so that it outlives the pool that sealed it.
    sealed = *storage::protect_value(pool, "kept across starts");
  }
  // A new process would find the same key in the keyring.
  options.secrets = linux_impl::make_secret_service_store();
  // Both the store object and the pool are new here, so the key cannot come from memory left over
  // from the first block.
  auto pool = open_or_die(file, options);
  EXPECT_EQ(*storage::unprotect_value(pool, sealed), std::optional<std::string>("kept across starts"));

  // The rules of the store itself: a missing item is a successful lookup with no value, not an
  // error, and removing an item that is already gone succeeds as well.
  auto store = linux_impl::make_secret_service_store();
  ASSERT_TRUE(store->store("vorpane-test-item", "test", "s3cret"));
  EXPECT_EQ(*store->lookup("vorpane-test-item"), std::optional<std::string>("s3cret"));
  ASSERT_TRUE(store->remove("vorpane-test-item"));
  EXPECT_EQ(*store->lookup("vorpane-test-item"), std::nullopt);
  EXPECT_TRUE(store->remove("vorpane-test-item"));
}

// Key files kept while the keyring was locked move into it once it is unlocked: each read back
// before any file goes; where the keyring holds another secret of a name, nothing moves.
TEST(SecretService, WaitingKeyFilesMoveIntoTheUnlockedKeyring) {
  if (!linux_impl::secret_service_available()) {
    GTEST_SKIP() << "no Secret Service on the session bus (run the tests under scripts/with-desktop)";
  }
  auto keyring = linux_impl::make_secret_service_store();
  // The rest depends on an unlocked keyring; with a locked one nothing could move.
  ASSERT_EQ(keyring->state(), platform::SecretStoreState::ready);
  // The keyring is shared by the whole session, unlike the temporary folder, so the process id
  // keeps test runs at the same time from using each other's items.
  const std::string a = "vorpane-move-" + std::to_string(::getpid()) + "-a";
  const std::string b = "vorpane-move-" + std::to_string(::getpid()) + "-b";
  TempDir dir;
  auto keys = dir.path() / "keys";
  auto files = linux_impl::make_key_file_store(keys);
  ASSERT_TRUE(files->store(a, "", "first"));
  // A character outside ASCII shows that the text survives the move unchanged.
  ASSERT_TRUE(files->store(b, "", std::string("second \u2713")));

  // Files that do not wait for the keyring stay where they are.
  auto kept = linux_impl::choose_secret_store(keys, true);
  // The keyring is ready, yet the files stay in use: without the marker file the folder does not
  // count as waiting.
  EXPECT_EQ(kept.store->backend(), platform::SecretBackend::KeyFile);
  EXPECT_FALSE(kept.waits_for_keyring);

  { std::ofstream(keys / ".waiting-for-keyring") << "x"; }
  // The marker is in place now, but the keyring already holds a different secret under b. Moving
  // would have to overwrite one of the two, so the move returns null.
  ASSERT_TRUE(keyring->store(b, "test", "another"));
  EXPECT_EQ(linux_impl::move_key_files_to_keyring(keys), nullptr);
  // Item a has no conflict of its own and still keeps its file, so the folder moves as a whole or
  // not at all.
  EXPECT_EQ(*files->lookup(a), std::optional<std::string>("first"));
  EXPECT_EQ(*keyring->lookup(b), std::optional<std::string>("another"));
  // Choosing a store meets the same conflict, falls back to the files and goes on waiting, so a
  // later start can try again.
  auto waiting = linux_impl::choose_secret_store(keys, true);
  EXPECT_EQ(waiting.store->backend(), platform::SecretBackend::KeyFile);
  EXPECT_TRUE(waiting.waits_for_keyring);

  // With the conflict gone, the same call moves the files by itself; no separate call to
  // move_key_files_to_keyring is needed.
  ASSERT_TRUE(keyring->remove(b));
  auto moved = linux_impl::choose_secret_store(keys, true);
  EXPECT_EQ(moved.store->backend(), platform::SecretBackend::SecretService);
  EXPECT_FALSE(moved.waits_for_keyring);
  EXPECT_EQ(*keyring->lookup(a), std::optional<std::string>("first"));
  EXPECT_EQ(*keyring->lookup(b), std::optional<std::string>(std::string("second \u2713")));
  // Both key files and the marker are gone, so the next start has nothing left to wait for.
  EXPECT_TRUE(std::filesystem::is_empty(keys));
  // The keyring outlives the temporary folder, so the test takes its own items out again.
  EXPECT_TRUE(keyring->remove(a));
  EXPECT_TRUE(keyring->remove(b));
}

TEST(KeyFiles, ProtectedValuesRoundTripWithPrivateFiles) {
  TempDir dir;
  // Neither app nor keys exists yet; the store has to create both levels.
  auto keys = dir.path() / "app" / "keys";
  storage::DatabaseOptions options;
  options.secrets = linux_impl::make_key_file_store(keys);
  auto pool = open_or_die(dir.path() / "vorpane.db", options);
  round_trip(pool);
  EXPECT_EQ(mode_of(keys), 0700u);
  // The key that seals values is kept in a file named after it.
  EXPECT_EQ(mode_of(keys / std::string(storage::Protector::kKeyName)), 0600u);
  for (const auto& e : std::filesystem::directory_iterator(keys)) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();

  // A folder created too open is narrowed.
  std::filesystem::create_directories(dir.path() / "wide");
  ::chmod((dir.path() / "wide").c_str(), 0755);
  // The folder was set to 0755 explicitly, so the result does not depend on the umask. By the time
  // a value has been stored, group and others have lost their access.
  auto wide = linux_impl::make_key_file_store(dir.path() / "wide");
  ASSERT_TRUE(wide->store("a", "", "b"));
  EXPECT_EQ(mode_of(dir.path() / "wide"), 0700u);
  // Names become file names, so one that leads out of the folder is refused; this one would have
  // ended up beside "wide" instead of in it.
  EXPECT_FALSE(wide->store("../escape", "", "x"));
}

TEST(ProtectedValues, TextsThatDoNotOpenReadAsNone) {
  TempDir dir;
  auto pool = open_or_die(dir.path() / "vorpane.db");
  auto sealed = *storage::protect_value(pool, "secret");
  std::string tampered = sealed;
  // Picks a digit that differs from the present one in every case: '0' becomes '1' and anything
  // else becomes '0'. The text stays valid hex, so it is the changed content that must be noticed.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // The texts fail at different stages: no hex at all, an odd number of digits, valid hex that is
  // too short, a changed last digit, and a value that lost its last byte, which is two digits.
  for (const std::string& text : {std::string("not hex"), std::string("abc"), std::string(""), std::string("00"),
                                  tampered, sealed.substr(0, sealed.size() - 2)}) {
    auto r = storage::unprotect_value(pool, text);
    // Two levels are checked: the call succeeds, and it yields no value. Errors are kept for cases
    // where the value might still open later, as with a locked store.
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, std::nullopt) << text;
  }
  // Sealed under another installation's key.
  TempDir other_dir;
  auto other = open_or_die(other_dir.path() / "vorpane.db");
  // Text sealed elsewhere is treated like damaged text: no value and no error.
  EXPECT_EQ(*storage::unprotect_value(other, sealed), std::nullopt);
}

// `value` sealed in the database `file` with the key kept in `store`.
std::string sealed_with(const std::filesystem::path& file, std::shared_ptr<platform::SecretStore> store,
                        std::string_view value) {
  // The pool ends with this function, so what the caller does next can use just the file, the
  // store and the returned text.
  storage::DatabaseOptions options;
  options.secrets = std::move(store);
  auto pool = open_or_die(file, options);
  return *storage::protect_value(pool, value);
}

// Why `sealed` cannot be opened with the key kept in `store`.
std::string open_error(const std::filesystem::path& file, std::shared_ptr<platform::SecretStore> store,
                       const std::string& sealed) {
  storage::DatabaseOptions options;
  options.secrets = std::move(store);
  auto pool = open_or_die(file, options);
  auto r = storage::unprotect_value(pool, sealed);
  // "opened" stands for a call without an error, and that includes one that yields no value;
  // compare with an error text to be sure of a failure.
  return r ? "opened" : r.error().text();
}

TEST(ProtectedValues, LockedStoreOrAnotherBackendIsAnErrorNotNone) {
  TempDir dir;
  auto store = std::make_shared<MemorySecretStore>(platform::SecretBackend::SecretService);
  storage::DatabaseOptions options;
  options.secrets = store;
  auto file = dir.path() / "vorpane.db";
  const std::string sealed = sealed_with(file, store, "x");
  // Locked before the next pool is opened, so that pool has had no chance to keep the key in
  // memory.
  store->locked = true;
  {
    // Opening the database works with a locked store; it is using the key that fails.
    auto pool = open_or_die(file, options);
    auto r = storage::unprotect_value(pool, sealed);
    // Returning no value here would be dangerous for callers that replace what they can't read:
    // the secret would be lost although unlocking the keyring brings it back.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "secret store: the keyring is locked");
    EXPECT_FALSE(storage::protect_value(pool, "y"));
  }
  // The same value read where only key files are in use: it cannot be opened, and that is said;
  // another key under that name does not open it either.
  auto files = std::make_shared<MemorySecretStore>(platform::SecretBackend::KeyFile);
  const std::string unusable = "protected value was sealed with a key kept in the Secret Service, which is not in use";
  EXPECT_EQ(open_error(file, files, sealed), unusable);
  // With a wrong key present the answer must stay the same error and not turn into "no value",
  // which would pass for a damaged text.
  files->items[std::string(storage::Protector::kKeyName)] = std::string(64, 'a');
  EXPECT_EQ(open_error(file, files, sealed), unusable);
}

// Key files that moved into the keyring: what they sealed opens there, and new values are sealed
// as the keyring's.
TEST(ProtectedValues, AKeyThatMovedToAnotherStoreStillOpensWhatItSealed) {
  TempDir dir;
  auto files = std::make_shared<MemorySecretStore>(platform::SecretBackend::KeyFile);
  auto file = dir.path() / "vorpane.db";
  const std::string sealed = sealed_with(file, files, "paired phones keep working");
  auto keyring = std::make_shared<MemorySecretStore>(platform::SecretBackend::SecretService);
  // The same key under the same name in a store of another kind, which is the state after key
  // files have moved into the keyring.
  keyring->items = files->items;
  storage::DatabaseOptions options;
  options.secrets = keyring;
  auto pool = open_or_die(file, options);
  // The sealed text names the key files while the keyring is in use, and it opens because the key
  // itself fits. A differing store kind is thus not refused by itself.
  EXPECT_EQ(*storage::unprotect_value(pool, sealed), std::optional<std::string>("paired phones keep working"));
  auto resealed = *storage::protect_value(pool, "y");
  EXPECT_EQ(*storage::unprotect_value(pool, resealed), std::optional<std::string>("y"));
  // Two hex digits make one byte, so substr(2, 2) is the second byte of the sealed text. It
  // differs because new values record the store now in use.
  EXPECT_NE(resealed.substr(2, 2), sealed.substr(2, 2));  // the store byte
}

// ---- the Noise static key pair ----

// RFC 7748, section 6.1: Alice's key pair.
constexpr std::string_view kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// The bytes are passed with their length because a key may contain zeros. The digits come out in
// lower case, like the constants above, so plain string comparison works.
std::string hex(const std::array<std::uint8_t, 32>& a) {
  return util::to_hex({reinterpret_cast<const char*>(a.data()), a.size()});
}

TEST(StaticKeys, PublicKeyFromPrivate) {
  auto pub = storage::public_key_from_private(bytes(kAlicePriv));
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex(*pub), kAlicePub);
  // Lengths on both sides of 32, and nothing at all. The message reports the length received, for
  // example "got 31".
  for (std::size_t n : {0u, 31u, 33u}) {
    auto r = storage::public_key_from_private(std::string(n, 'k'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "expected 32-byte private key, got " + std::to_string(n));
  }
  auto kp = storage::generate_static_keypair();
  // A generated pair must agree with the derivation above, since loading later rebuilds the public
  // half from the private one.
  auto derived = storage::public_key_from_private({reinterpret_cast<const char*>(kp.private_key.data()), 32});
  EXPECT_EQ(*derived, kp.public_key);
  // Two calls must not give the same key, which a fixed or unseeded source would do.
  EXPECT_NE(hex(kp.private_key), hex(storage::generate_static_keypair().private_key));
}

TEST(StaticKeys, MadeOnceAndKeptAcrossStarts) {
  TempDir dir;
  auto file = dir.path() / "vorpane.db";
  storage::DatabaseOptions options;
  options.secrets = linux_impl::make_key_file_store(dir.path() / "keys");
  std::string pub;
  {
    auto pool = open_or_die(file, options);
    auto kp = storage::sync::load_or_create_noise_keypair(pool);
    ASSERT_TRUE(kp) << kp.error().text();
    pub = hex(kp->public_key);
    // Sorted by key, noise_static_priv comes before noise_static_pub because 'r' precedes 'u'; so
    // entry 0 is the private row and entry 1 the public one.
    auto stored = rows(pool, "SELECT key, value FROM settings WHERE key LIKE 'noise_static_%' ORDER BY key");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1], "noise_static_pub|" + pub);
    EXPECT_EQ(stored[0].find(hex(kp->private_key)), std::string::npos);  // never in the clear
    // Spoils the stored public key on purpose. If the next start trusted this row, the comparison
    // at the end would see "changed" and fail.
    rows(pool, "UPDATE settings SET value = 'changed' WHERE key = 'noise_static_pub'");
  }
  options.secrets = linux_impl::make_key_file_store(dir.path() / "keys");
  // A new store on the same folder and a new pool, so the private key has to come from the disk.
  auto pool = open_or_die(file, options);
  auto again = storage::sync::load_or_create_noise_keypair(pool);
  ASSERT_TRUE(again);
  EXPECT_EQ(hex(again->public_key), pub);  // derived from the private key, not read
}

TEST(StaticKeys, ClearKeyFromAnOlderVersionIsKeptAndProtected) {
  // The second form has a leading space, capitals and a trailing newline; surrounding whitespace
  // and the case of the digits must not cost the user the key.
  for (std::string stored : {std::string(kAlicePriv),
                             std::string(" ") + "77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A\n"}) {
    TempDir dir;
    auto pool = open_or_die(dir.path() / "vorpane.db");
    ASSERT_TRUE(storage::sync::set_setting(pool, "noise_static_priv", stored));
    auto kp = storage::sync::load_or_create_noise_keypair(pool);
    ASSERT_TRUE(kp);
    EXPECT_EQ(hex(kp->private_key), kAlicePriv);
    EXPECT_EQ(hex(kp->public_key), kAlicePub);
    // The first star unwraps the call's result, the second the optional that says whether the row
    // exists.
    auto row = **storage::sync::get_setting(pool, "noise_static_priv");
    EXPECT_EQ(row.find("77076d0a"), std::string::npos);
    // What is sealed is the raw 32 bytes and not their hex text, so the older form is converted as
    // well as protected.
    EXPECT_EQ(*storage::unprotect_value(pool, row), bytes(kAlicePriv));
    // The row is now in its protected form, so this second load takes the other path and must
    // reach the same key.
    auto second = storage::sync::load_or_create_noise_keypair(pool);
    EXPECT_EQ(hex(second->public_key), kAlicePub);
  }
}

TEST(StaticKeys, UnusableStoredKeyIsReplaced) {
  // In turn: 62 digits or 31 bytes, 66 digits or 33 bytes, an odd count of 63, the right length
  // with letters that are not hex, and 4 bytes. None of them can be a 32-byte key, so nothing
  // usable is lost by replacing them.
  for (std::string stored :
       {std::string(kAlicePriv.substr(0, 62)), std::string(kAlicePriv) + "00", std::string(kAlicePriv.substr(0, 63)),
        std::string(kAlicePriv.substr(0, 62)) + "zz", std::string("deadbeef")}) {
    TempDir dir;
    auto pool = open_or_die(dir.path() / "vorpane.db");
    ASSERT_TRUE(storage::sync::set_setting(pool, "noise_static_priv", stored));
    auto kp = storage::sync::load_or_create_noise_keypair(pool);
    ASSERT_TRUE(kp);
    EXPECT_NE(hex(kp->public_key), kAlicePub);
    // Both rows must belong to the new pair; a public row left from an older key would not match
    // the private one.
    EXPECT_EQ(**storage::sync::get_setting(pool, "noise_static_pub"), hex(kp->public_key));
    auto row = **storage::sync::get_setting(pool, "noise_static_priv");
    EXPECT_EQ(*storage::unprotect_value(pool, row), std::string(kp->private_key.begin(), kp->private_key.end()));
  }
}

// The counterpart to the unusable key above: a key that cannot be read for now is not a bad key.
// Making a new pair would overwrite one that works again after unlocking.
TEST(StaticKeys, LockedStoreNeverLeadsToANewKeyPair) {
  TempDir dir;
  auto store = std::make_shared<MemorySecretStore>();
  storage::DatabaseOptions options;
  options.secrets = store;
  auto pool = open_or_die(dir.path() / "vorpane.db", options);
  ASSERT_TRUE(storage::sync::load_or_create_noise_keypair(pool));
  // Taken while the store is still open, as the reference for the rows after the failed load.
  auto before = rows(pool, "SELECT value FROM settings WHERE key LIKE 'noise_static_%' ORDER BY key");

  store->locked = true;
  // A fresh pool has no key cached in memory.
  auto reopened = open_or_die(dir.path() / "vorpane.db", options);
  auto r = storage::sync::load_or_create_noise_keypair(reopened);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, storage::StorageError::Kind::Other);
  // The error alone is not enough; a pair written before the failure was reported would show up
  // here.
  EXPECT_EQ(rows(reopened, "SELECT value FROM settings WHERE key LIKE 'noise_static_%' ORDER BY key"), before);
}

// ---- the OBS configuration ----

TEST(ObsConfig, JsonForms) {
  // An empty read means that parsing must fail. The port has to be a whole number from 0 to 65535,
  // so 65535 passes while 65536, -1 and 1.5 do not. In the object form the password may be left
  // out and unknown keys are skipped, but a repeated host is refused; the array form needs all
  // three values. Whitespace may follow the JSON, other text may not.
  const struct {
    const char* json;
    std::optional<storage::ObsConfig> read;
  } cases[] = {
      {R"({"host":"h","port":4455,"password":"pw"})", storage::ObsConfig{"h", 4455, "pw"}},
      {R"({"host":"h","port":4455,"password":null})", storage::ObsConfig{"h", 4455, {}}},
      {R"({"port":1,"host":"h","extra":[1,{"a":2}]})", storage::ObsConfig{"h", 1, {}}},
      {R"(["h", 65535, "pw"])", storage::ObsConfig{"h", 65535, "pw"}},
      {"{\"host\":\"h\",\"port\":0}  \n", storage::ObsConfig{"h", 0, {}}},
      {R"({"host":"h","port":65536})", {}},
      {R"({"host":"h","port":-1})", {}},
      {R"({"host":"h","port":1.5})", {}},
      {R"({"host":"h"})", {}},
      {R"({"host":1,"port":1})", {}},
      {R"({"host":"h","host":"i","port":1})", {}},
      {R"({"host":"h","port":1} x)", {}},
      {R"({})", {}},
      {R"(["h", 1])", {}},
  };
  for (const auto& c : cases) {
    auto r = storage::parse_obs_config(c.json);
    // Turning the result into an optional lets one comparison cover both outcomes; the error text
    // is not part of the check.
    EXPECT_EQ(r ? std::optional<storage::ObsConfig>(*r) : std::nullopt, c.read) << c.json;
  }
  // The writer escapes quotes in the host and writes a missing password as null instead of leaving
  // the key out. The tests below compare stored rows with exactly this text.
  EXPECT_EQ(storage::obs_config_to_json({"h\"", 4455, {}}), R"({"host":"h\"","port":4455,"password":null})");
  EXPECT_EQ(storage::obs_config_to_json({"h", 1, "p"}), R"({"host":"h","port":1,"password":"p"})");
}

class ObsSettings : public testing::Test {
 protected:
  storage::Pool open() {
    storage::DatabaseOptions options;
    options.secrets = store;
    return open_or_die(dir.path() / "vorpane.db", options);
  }
  // Members are built in the order of declaration, and the pool's initialiser calls open(), which
  // uses dir and store; both must stay above it. Destruction runs the other way, so the pool goes
  // before its folder.
  TempDir dir;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  storage::Pool pool = open();
  // The text "(none)" stands for a missing row, which keeps it apart from a row with an empty
  // value.
  std::string row() { return storage::sync::get_setting(pool, "obs_config")->value_or("(none)"); }
  // Looks directly into the store's map, so it shows what was really kept and not what the storage
  // functions report.
  std::optional<std::string> secret() {
    auto it = store->items.find(std::string(storage::kObsPasswordSecret));
    return it == store->items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

TEST_F(ObsSettings, SaveKeepsThePasswordInTheSecretStore) {
  ASSERT_TRUE(storage::sync::save_obs_config(pool, storage::ObsConfig{"localhost", 4455, "pw"}));
  EXPECT_EQ(row(), R"({"host":"localhost","port":4455,"password":null})");
  EXPECT_EQ(secret(), "pw");
  // The plain load leaves the password out even though one is kept; a caller that needs it has to
  // ask through the second function, which joins row and store.
  EXPECT_EQ(*storage::sync::load_obs_config(pool), (storage::ObsConfig{"localhost", 4455, {}}));
  EXPECT_EQ(*storage::sync::load_obs_config_with_password(pool), (storage::ObsConfig{"localhost", 4455, "pw"}));

  // An empty password means none: the entry of the earlier save is removed, so the old password
  // can't come back with the next load.
  ASSERT_TRUE(storage::sync::save_obs_config(pool, storage::ObsConfig{"localhost", 4455, ""}));
  EXPECT_EQ(secret(), std::nullopt);
  // Puts a password in place again so that the following save without a configuration has both a
  // row and a secret to remove.
  ASSERT_TRUE(storage::sync::save_obs_config(pool, storage::ObsConfig{"h", 1, "pw"}));
  ASSERT_TRUE(storage::sync::save_obs_config(pool, std::nullopt));
  EXPECT_EQ(row(), "(none)");
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_EQ(*storage::sync::load_obs_config(pool), std::nullopt);
}

TEST_F(ObsSettings, FailedSecretWriteStoresNothing) {
  store->locked = true;
  auto r = storage::sync::save_obs_config(pool, storage::ObsConfig{"h", 1, "pw"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "secret store: the keyring is locked");
  // A row without its secret would look like a configuration that needs no password, so the failed
  // secret write must leave no row behind.
  EXPECT_EQ(row(), "(none)");
}

TEST_F(ObsSettings, OlderRowsAreReadAndRewritten) {
  // One older form sealed the whole JSON, password included. It is made with the fixture's own
  // pool because another key could not open it.
  auto protected_row = *storage::protect_value(pool, R"({"host":"10.0.0.2","port":4444,"password":"old"})");
  const struct {
    std::string stored;
    storage::ObsConfig read;
  } cases[] = {
      {R"({"host":"10.0.0.2","port":4444,"password":"old"})", {"10.0.0.2", 4444, {}}},
      {protected_row, {"10.0.0.2", 4444, {}}},
      {"  " + protected_row + "\n", {"10.0.0.2", 4444, {}}},
  };
  for (const auto& c : cases) {
    // Without this, the password moved by the previous case would still be there and the check for
    // "old" would prove nothing.
    store->items.erase(std::string(storage::kObsPasswordSecret));
    ASSERT_TRUE(storage::sync::set_setting(pool, "obs_config", c.stored));
    // This load does more than read: it moves the password into the secret store and rewrites the
    // row without it, which the next two checks confirm.
    EXPECT_EQ(*storage::sync::load_obs_config(pool), c.read) << c.stored;
    EXPECT_EQ(row(), R"({"host":"10.0.0.2","port":4444,"password":null})");
    EXPECT_EQ(secret(), "old");
    // Reads the rewritten row, so the new form has to give the same configuration as the old one
    // did.
    EXPECT_EQ(*storage::sync::load_obs_config(pool), c.read);
  }
}

TEST_F(ObsSettings, UnreadableRowsAreNone) {
  // In turn: JSON without any field, plain text, an odd number of hex digits, hex that is no
  // sealed value, and JSON without a port.
  for (const char* stored : {"{}", "neither json nor hex", "abc", "00ff", R"({"host":"h"})"}) {
    ASSERT_TRUE(storage::sync::set_setting(pool, "obs_config", stored));
    auto r = storage::sync::load_obs_config(pool);
    // Such a row counts as no configuration and not as an error, so a damaged setting does not
    // stop the caller.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt) << stored;
  }
}

}  // namespace
