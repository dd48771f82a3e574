// A plug-in's secrets in the secret store: one name per plug-in and key, names checked before the
// store is touched, a locked store reported as an error and never as "no secret".
#include <gtest/gtest.h>

#include "../storage/helpers.hpp"
#include "plugins/secrets.hpp"

namespace {

using storage_test::MemorySecretStore;

TEST(PluginSecrets, StoredUnderThePluginsOwnNameAndRemoved) {
  MemorySecretStore store;
  ASSERT_TRUE(plugins::secret_set(store, "com.vorpane.discord", "clientSecret", "s3cr3t"));
  EXPECT_EQ(store.items.at("plugin.com.vorpane.discord.clientSecret"), "s3cr3t");
  EXPECT_EQ(*plugins::secret_get(store, "com.vorpane.discord", "clientSecret"), std::optional<std::string>("s3cr3t"));
  EXPECT_EQ(*plugins::secret_get(store, "com.example.other", "clientSecret"), std::nullopt);
  ASSERT_TRUE(plugins::secret_delete(store, "com.vorpane.discord", "clientSecret"));
  ASSERT_TRUE(plugins::secret_delete(store, "com.vorpane.discord", "clientSecret"));
  EXPECT_EQ(*plugins::secret_get(store, "com.vorpane.discord", "clientSecret"), std::nullopt);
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
