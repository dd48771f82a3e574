// What a phone's connection stores and reads as it pairs, comes back and ends, on a real database
// file; a statement can be made to fail by the start of its text.
#include "helpers.hpp"

namespace {

using namespace storage_test;
using storage::DeviceDetails;
using storage::NewDevice;

// Checks the device calls of storage::sync by comparing what they return with the raw row they
// leave in the devices table. Each test gets its own folder, pool and failure text. The pool's
// hook reads that text from the fixture, so a test body can switch failures on and off between
// calls on the same pool. The members must stay in this order: opening the pool needs the folder,
// and the hook needs the text.
class Devices : public testing::Test {
 protected:
  storage::Pool open() {
    storage::DatabaseOptions options;
    options.fault_hook = [this](std::string_view sql) -> std::optional<std::string> {
      // The empty check matters: an empty text is a prefix of everything, so without it each
      // statement offered to the hook would fail, those run while opening included.
      if (!failing.empty() && sql.substr(0, failing.size()) == failing) return "disk I/O error (injected)";
      return std::nullopt;
    };
    return open_or_die(dir.path() / "vorpane.db", std::move(options));
  }
  // name|paired_at|platform|model_name|os_version|last_disconnected_at
  std::vector<std::string> row(const std::string& pubkey) {
    // The key is pasted into the SQL, so it must hold no quote. A key without a row gives an empty
    // vector, while a NULL column shows as the word NULL.
    return rows(pool,
                "SELECT name, paired_at, platform, model_name, os_version, last_disconnected_at FROM devices "
                "WHERE pubkey = '" +
                    pubkey + "'");
  }

  TempDir dir;
  std::string failing;  // statements starting with this text fail
  storage::Pool pool = open();
};

TEST_F(Devices, PairingAgainRenamesAndRedatesButKeepsDetailsThePhoneLeftOut) {
  // The inner braces are platform, model and system version; the last argument says whether the
  // stored platform is wanted back.
  auto first = storage::sync::pair_device(pool, {"k", "Pixel", 100, {"android", "Pixel 8", "14"}}, false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->paired);
  EXPECT_EQ(first->platform, std::nullopt);  // not asked for
  EXPECT_EQ(row("k"), std::vector<std::string>{"Pixel|100|android|Pixel 8|14|NULL"});

  // Only the model is given this time, so "Pixel 8" becomes "Pixel 9", while android and 14
  // survive the two nullopts.
  auto again = storage::sync::pair_device(pool, {"k", "Phone", 200, {std::nullopt, "Pixel 9", std::nullopt}}, true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->platform, "android");  // the stored one, read after the write
  EXPECT_EQ(row("k"), std::vector<std::string>{"Phone|200|android|Pixel 9|14|NULL"});
  // One identity, the one storage keeps; no desktop name set: the host name.
  EXPECT_EQ(again->identity.server_id, first->identity.server_id);
  EXPECT_EQ(again->identity.server_id, *storage::sync::get_or_create_server_id(pool));
  EXPECT_EQ(again->identity.desktop_name, storage::host_name());
  ASSERT_TRUE(storage::sync::set_setting(pool, "desktop_name", "  Den  "));
  EXPECT_EQ(storage::sync::pair_device(pool, {"k", "Phone", 300, {}}, false)->identity.desktop_name, "Den");
}

TEST_F(Devices, AReturningPhoneIsPairedOnlyWithItsRowAndGetsItsStoredPlatformWhenAsked) {
  // x'33' is a blob literal, and SQLite keeps it a blob, so that row exists but its platform is
  // not text.
  rows(pool,
       "INSERT INTO devices (pubkey, name, paired_at, platform) VALUES ('ios', 'a', 1, 'ios'), ('none', 'b', 1, NULL), "
       "('blob', 'c', 1, x'33')");
  struct Case {
    std::string pubkey;
    bool want_platform;
    bool paired;
    std::optional<std::string> platform;
  } cases[] = {
      {"ios", true, true, "ios"},
      {"ios", false, true, std::nullopt},
      {"none", true, true, std::nullopt},
      {"blob", true, true, std::nullopt},  // unreadable: none, still paired
      {"unknown", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = storage::sync::open_paired_device(pool, c.pubkey, c.want_platform);
    ASSERT_TRUE(o) << c.pubkey << ": " << o.error().text();
    EXPECT_EQ(o->paired, c.paired) << c.pubkey;
    EXPECT_EQ(o->platform, c.platform) << c.pubkey;
    EXPECT_EQ(o->identity.server_id.empty(), !c.paired) << c.pubkey;  // read only for a paired phone
  }
  EXPECT_TRUE(row("unknown").empty());
}

TEST_F(Devices, RecheckWritesDetailsOnlyWhenGivenAndOnlyForAPairedPhone) {
  ASSERT_TRUE(storage::sync::pair_device(pool, {"k", "n", 1, {"ios", "iPhone", "17"}}, false));
  // Without details the answer comes from the row's existence alone, and the row stays as pairing
  // left it.
  EXPECT_EQ(*storage::sync::recheck_device(pool, "k", std::nullopt), true);
  EXPECT_EQ(row("k"), std::vector<std::string>{"n|1|ios|iPhone|17|NULL"});
  EXPECT_EQ(*storage::sync::recheck_device(pool, "k", DeviceDetails{std::nullopt, "iPhone 16", "18"}), true);
  EXPECT_EQ(row("k"), std::vector<std::string>{"n|1|ios|iPhone 16|18|NULL"});
  // Details for a key without a row must not create one, or a removed phone would come back by
  // reconnecting.
  EXPECT_EQ(*storage::sync::recheck_device(pool, "gone", DeviceDetails{"ios", "x", "y"}), false);
  EXPECT_TRUE(row("gone").empty());
}

TEST_F(Devices, ADisconnectionIsStampedAndOrdersTheList) {
  ASSERT_TRUE(storage::sync::pair_device(pool, {"a", "a", 10, {}}, false));
  ASSERT_TRUE(storage::sync::pair_device(pool, {"b", "b", 20, {}}, false));
  ASSERT_TRUE(storage::sync::note_disconnected(pool, "b", 500));
  ASSERT_TRUE(storage::sync::note_disconnected(pool, "nobody", 600));  // no row, no error
  EXPECT_EQ(row("b"), std::vector<std::string>{"b|20|NULL|NULL|NULL|500"});
  auto list = *storage::sync::list_paired_devices(pool);
  ASSERT_EQ(list.size(), 2u);
  // b was paired later (20 against 10) but has a disconnection time, so a, which has none, comes
  // first.
  EXPECT_EQ(list[0].pubkey, "a");  // never disconnected first
  EXPECT_EQ(list[1].last_disconnected_at, 500);
  EXPECT_TRUE(row("nobody").empty());
}

TEST_F(Devices, OnlyTheReadsAPhoneCannotDoWithoutFailItsOpening) {
  ASSERT_TRUE(storage::sync::pair_device(pool, {"k", "n", 1, {"ios", std::nullopt, std::nullopt}}, false));
  const std::string id = *storage::sync::get_or_create_server_id(pool);

  // A failed insert reaches the caller with the hook's text behind the "sqlite: " prefix, and no
  // row remains.
  failing = "INSERT INTO devices";
  auto paired = storage::sync::pair_device(pool, {"k2", "n", 1, {}}, false);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().text(), "sqlite: disk I/O error (injected)");
  EXPECT_TRUE(row("k2").empty());

  // Whether the phone has a row cannot be guessed, so both calls report an error here instead of
  // answering "not paired".
  failing = "SELECT 1 FROM devices";
  EXPECT_FALSE(storage::sync::open_paired_device(pool, "k", true));
  EXPECT_FALSE(storage::sync::recheck_device(pool, "k", std::nullopt));

  // Here the row is found and just the platform is lost, so the phone counts as paired with no
  // platform.
  failing = "SELECT platform FROM devices";
  auto no_platform = storage::sync::open_paired_device(pool, "k", true);
  ASSERT_TRUE(no_platform);
  EXPECT_TRUE(no_platform->paired);
  EXPECT_EQ(no_platform->platform, std::nullopt);

  failing = "UPDATE devices SET platform";  // the refresh: ignored
  EXPECT_EQ(*storage::sync::recheck_device(pool, "k", DeviceDetails{"android", "m", "o"}), true);
  EXPECT_EQ(row("k"), std::vector<std::string>{"n|1|ios|NULL|NULL|NULL"});

  failing = "SELECT value FROM settings";  // identity and name unreadable: a temporary id, the host name
  auto fallback = storage::sync::open_paired_device(pool, "k", false);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->identity.server_id.size(), 36u);
  EXPECT_NE(fallback->identity.server_id, id);
  EXPECT_EQ(fallback->identity.desktop_name, storage::host_name());
  // The hook must be off before this read, or it would again miss the stored id.
  failing.clear();
  EXPECT_EQ(*storage::sync::get_or_create_server_id(pool), id);  // the temporary one was not stored
}

}  // namespace
