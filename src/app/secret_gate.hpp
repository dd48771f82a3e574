// The secret store the program keeps its keys in, chosen once the database is open, and the wait
// for a locked keyring: the window says it is locked, and the phone link starts as soon as the
// keyring is unlocked (on the user's word, or when the keyring's state changes), never with a new
// key pair.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>

#include "app/application.hpp"
#include "commands/secret_store_commands.hpp"
#include "platform/secret_store.hpp"
#include "storage/pool.hpp"

namespace app {

// Stands for the store chosen later: the database is opened with it, before the choice can read
// what the database holds.
class ChosenSecretStore final : public platform::SecretStore {
 public:
  void choose(std::shared_ptr<platform::SecretStore> store) { store_ = std::move(store); }
  platform::SecretBackend backend() const override { return store_->backend(); }
  util::Result<std::optional<std::string>> lookup(std::string_view name) override { return store_->lookup(name); }
  util::Result<void> store(std::string_view name, std::string_view label, std::string_view secret) override {
    return store_->store(name, label, secret);
  }
  util::Result<void> remove(std::string_view name) override { return store_->remove(name); }
  platform::SecretStoreState state() override { return store_->state(); }
  util::Result<void> unlock() override { return store_->unlock(); }

 private:
  std::shared_ptr<platform::SecretStore> store_;
};

// Chooses the store for `chosen` by what the database in `pool` holds and the keys folder, and
// registers the status the window reads.
std::shared_ptr<commands::SecretStoreStatus> choose_secret_store(Application& app, const storage::Pool& pool,
                                                                 ChosenSecretStore& chosen,
                                                                 const std::filesystem::path& keys_folder);

// Runs `start` now when the store is ready; else once it is, on the main thread, then tells the
// window ("secret-store-changed").
util::Result<void> start_when_unlocked(Application& app, std::shared_ptr<commands::SecretStoreStatus> status,
                                       std::function<util::Result<void>()> start);

}  // namespace app
