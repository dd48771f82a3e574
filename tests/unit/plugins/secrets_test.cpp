// A plug-in's secrets in the secret store: one name per plug-in and key that no other pair shares,
// ids of any length, secrets of the older naming still found by their owner and never removed for
// another, names checked before the store is touched,
// a locked store reported as an error and never as "no secret".
#include <gtest/gtest.h>

#include "../storage/helpers.hpp"
#include "plugins/secrets.hpp"

namespace {

using storage_test::MemorySecretStore;

TEST(PluginSecrets, StoredUnderThePluginsOwnNameAndRemoved) {
  MemorySecretStore store;
  ASSERT_TRUE(plugins::secret_set(store, "com.vorpane.discord", "clientSecret", "s3cr3t"));
  EXPECT_EQ(store.items.at("plugin-19-com.vorpane.discord.clientSecret"), "s3cr3t");
  EXPECT_EQ(*plugins::secret_get(store, "com.vorpane.discord", "clientSecret"), std::optional<std::string>("s3cr3t"));
  EXPECT_EQ(*plugins::secret_get(store, "com.example.other", "clientSecret"), std::nullopt);
  ASSERT_TRUE(plugins::secret_delete(store, "com.vorpane.discord", "clientSecret"));
  ASSERT_TRUE(plugins::secret_delete(store, "com.vorpane.discord", "clientSecret"));
  EXPECT_EQ(*plugins::secret_get(store, "com.vorpane.discord", "clientSecret"), std::nullopt);
}

// The dots of an id and of a name once made one key of these pairs.
TEST(PluginSecrets, PairsThatSpellTheSameDottedTextKeepTheirOwnSecrets) {
  MemorySecretStore store;
  ASSERT_TRUE(plugins::secret_set(store, "com.example.a", "b.token", "first"));
  ASSERT_TRUE(plugins::secret_set(store, "com.example.a.b", "token", "second"));
  EXPECT_EQ(*plugins::secret_get(store, "com.example.a", "b.token"), std::optional<std::string>("first"));
  EXPECT_EQ(*plugins::secret_get(store, "com.example.a.b", "token"), std::optional<std::string>("second"));
  ASSERT_TRUE(plugins::secret_delete(store, "com.example.a.b", "token"));
  EXPECT_EQ(*plugins::secret_get(store, "com.example.a", "b.token"), std::optional<std::string>("first"));
  EXPECT_EQ(*plugins::secret_get(store, "com.example.a.b", "token"), std::nullopt);
  // Ids and names with dashes and digits, where a length could be misread, stay apart as well.
  const std::pair<const char*, const char*> pairs[] = {
      {"com", "example.a.b.token"}, {"1-com", "x"}, {"1", "com.x"}, {"13", "x"}, {"1-3", "x"}, {"a", "1-a.x"}};
  for (const auto& [id, name] : pairs) ASSERT_TRUE(plugins::secret_set(store, id, name, std::string(id) + "|" + name));
  for (const auto& [id, name] : pairs)
    EXPECT_EQ(*plugins::secret_get(store, id, name), std::optional<std::string>(std::string(id) + "|" + name));
  EXPECT_EQ(store.items.size(), 1u + std::size(pairs));
}

// A secret stored under the older key is read by its plug-in and copied to the new key, never lost
// on the way. The old item goes only where no other pair spells the same key: one that may be
// another plug-in's stays for it, and a secret deleted here is not read back from it.
TEST(PluginSecrets, SecretsOfTheOlderNamingAreMovedOnFirstRead) {
  MemorySecretStore store;
  store.items["plugin.discord.accessToken"] = "tok-1";  // no other pair spells it
  store.items["plugin.com.vorpane.discord.refreshToken"] = "ref-1";
  store.items["plugin.com.example.gone.token"] = "old";

  EXPECT_EQ(*plugins::secret_get(store, "discord", "accessToken"), std::optional<std::string>("tok-1"));
  EXPECT_EQ(store.items.count("plugin.discord.accessToken"), 0u);
  EXPECT_EQ(store.items.at("plugin-7-discord.accessToken"), "tok-1");

  // A locked store keeps the old item where it is.
  store.locked = true;
  EXPECT_FALSE(plugins::secret_get(store, "com.vorpane.discord", "refreshToken"));
  store.locked = false;
  EXPECT_EQ(*plugins::secret_get(store, "com.vorpane.discord", "refreshToken"), std::optional<std::string>("ref-1"));
  EXPECT_EQ(store.items.at("plugin-19-com.vorpane.discord.refreshToken"), "ref-1");
  ASSERT_TRUE(plugins::secret_set(store, "com.vorpane.discord", "refreshToken", "ref-2"));
  EXPECT_EQ(*plugins::secret_get(store, "com.vorpane.discord", "refreshToken"), std::optional<std::string>("ref-2"));
  // ("com.vorpane", "discord.refreshToken") spelt the old key too.
  EXPECT_EQ(store.items.at("plugin.com.vorpane.discord.refreshToken"), "ref-1");

  ASSERT_TRUE(plugins::secret_delete(store, "com.example.gone", "token"));
  EXPECT_EQ(*plugins::secret_get(store, "com.example.gone", "token"), std::nullopt);
  EXPECT_EQ(*plugins::secret_get(store, "com.example", "gone.token"), std::optional<std::string>("old"));
  ASSERT_TRUE(plugins::secret_set(store, "com.example.gone", "token", "new"));
  EXPECT_EQ(*plugins::secret_get(store, "com.example.gone", "token"), std::optional<std::string>("new"));
  ASSERT_TRUE(plugins::secret_delete(store, "discord", "accessToken"));
  EXPECT_EQ(*plugins::secret_get(store, "discord", "accessToken"), std::nullopt);
}

// Every id a manifest allows keeps its secrets, under keys short enough for a file name.
TEST(PluginSecrets, IdsOfAnyLengthStoreSecrets) {
  MemorySecretStore store;
  const std::string name(128, 'n');
  const std::string ids[] = {std::string(115, 'a'),  std::string(128, 'b'),        std::string(129, 'c'),
                             std::string(4000, 'd'), std::string(4000, 'd') + "e", "x"};
  for (const auto& id : ids) ASSERT_TRUE(plugins::secret_set(store, id, name, std::to_string(id.size())));
  for (const auto& id : ids)
    EXPECT_EQ(*plugins::secret_get(store, id, name), std::optional<std::string>(std::to_string(id.size())));
  EXPECT_EQ(store.items.size(), std::size(ids));
  for (const auto& [key, value] : store.items) EXPECT_LE(key.size(), 255u) << key;
  for (const auto& id : ids) ASSERT_TRUE(plugins::secret_delete(store, id, name));
  EXPECT_TRUE(store.items.empty());
}

TEST(PluginSecrets, BadNamesNeverReachTheStore) {
  struct Case {
    const char* id;
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"", "token", "invalid plugin id: "},
      {"../x", "token", "invalid plugin id: ../x"},
      {".hidden", "token", "invalid plugin id: .hidden"},
      {"com.example.probe", "", "invalid secret name: "},
      {"com.example.probe", "a/b", "invalid secret name: a/b"},
      {"com.example.probe", "with space", "invalid secret name: with space"},
  };
  MemorySecretStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + c.name);
    EXPECT_EQ(plugins::secret_get(store, c.id, c.name).error(), c.error);
    EXPECT_EQ(plugins::secret_set(store, c.id, c.name, "v").error(), c.error);
    EXPECT_EQ(plugins::secret_delete(store, c.id, c.name).error(), c.error);
  }
  EXPECT_TRUE(store.items.empty());
}

TEST(PluginSecrets, ALockedStoreIsAnError) {
  MemorySecretStore store;
  store.locked = true;
  EXPECT_EQ(plugins::secret_get(store, "com.example.probe", "token").error(), "secret store: the keyring is locked");
  EXPECT_EQ(plugins::secret_set(store, "com.example.probe", "token", "v").error(),
            "secret store: the keyring is locked");
}

}  // namespace
