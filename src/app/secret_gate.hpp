// The secret store the program keeps its keys in, chosen once the database is open, and the wait
// for a locked keyring: the window says it is locked, and the phone link starts as soon as the
// keyring is unlocked (on the user's word, or when the keyring's state changes), never with a new
// key pair.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "app/application.hpp"
#include "commands/secret_store_commands.hpp"
#include "platform/secret_store.hpp"
#include "storage/pool.hpp"

namespace app {

// Stands for the store chosen later: the database is opened with it, before the choice can read
// what the database holds. The store may change while the program runs (key files that move into
// the keyring): no read or write is under way while it does.
class ChosenSecretStore final : public platform::SecretStore {
 public:
  void choose(std::shared_ptr<platform::SecretStore> store) {
    std::unique_lock lock(mu_);
    store_ = std::move(store);
  }
  // Takes what `move` gives in place of the store, unless it gives none.
  bool replace(const std::function<std::shared_ptr<platform::SecretStore>()>& move) {
    std::unique_lock lock(mu_);
    auto next = move();
    if (!next) return false;
    store_ = std::move(next);
    return true;
  }
  platform::SecretBackend backend() const override {
    std::shared_lock lock(mu_);
    return store_->backend();
  }
  util::Result<std::optional<std::string>> lookup(std::string_view name) override {
    std::shared_lock lock(mu_);
    return store_->lookup(name);
  }
  util::Result<void> store(std::string_view name, std::string_view label, std::string_view secret) override {
    std::shared_lock lock(mu_);
    return store_->store(name, label, secret);
  }
  util::Result<void> remove(std::string_view name) override {
    std::shared_lock lock(mu_);
    return store_->remove(name);
  }
  // These two may wait long (a prompt): they hold no lock.
  platform::SecretStoreState state() override { return current()->state(); }
  util::Result<void> unlock() override { return current()->unlock(); }

 private:
  std::shared_ptr<platform::SecretStore> current() const {
    std::shared_lock lock(mu_);
    return store_;
  }
  mutable std::shared_mutex mu_;
  std::shared_ptr<platform::SecretStore> store_;
};

// Chooses the store for `chosen` by what the database in `pool` holds and the keys folder, and
// registers the status the window reads. Key files that wait for the keyring move into it as soon
// as it is unlocked, then the window is told ("secret-store-changed").
std::shared_ptr<commands::SecretStoreStatus> choose_secret_store(Application& app, const storage::Pool& pool,
                                                                 std::shared_ptr<ChosenSecretStore> chosen,
                                                                 const std::filesystem::path& keys_folder);

// Runs `start` now when the store is ready; else once it is, on the main thread, then tells the
// window ("secret-store-changed").
util::Result<void> start_when_unlocked(Application& app, std::shared_ptr<commands::SecretStoreStatus> status,
                                       std::function<util::Result<void>()> start);

}  // namespace app
