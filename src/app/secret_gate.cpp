#include "app/secret_gate.hpp"

#include "base/log.hpp"
#include "platform/linux/main_loop.hpp"
#include "platform/linux/secret_store.hpp"
#include "storage/settings.hpp"

namespace app {

namespace {

// What waits for the keyring; lives in the state registry as long as the process.
struct SecretGate {
  std::shared_ptr<void> watch;
  std::function<util::Result<void>()> start;
};

void emit_status(Application& app, commands::SecretStoreStatus& status) {
  app.handle().emit(commands::kSecretStoreChanged, commands::secret_store_json(status, false).dump());
}

}  // namespace

std::shared_ptr<commands::SecretStoreStatus> choose_secret_store(Application& app, const storage::Pool& pool,
                                                                 ChosenSecretStore& chosen,
                                                                 const std::filesystem::path& keys_folder) {
  // Any stored key pair, sealed or from an older version in the clear, means secrets were kept.
  auto key = storage::sync::get_setting(pool, storage::keys::kNoiseStaticPriv);
  bool keeps_secrets = !key || *key;
  auto choice = platform::linux_impl::choose_secret_store(keys_folder, keeps_secrets);
  chosen.choose(choice.store);
  auto status = std::make_shared<commands::SecretStoreStatus>();
  status->store = choice.store;
  status->key_file_notice = choice.fell_back;
  app.states().manage(status);
  return status;
}

util::Result<void> start_when_unlocked(Application& app, std::shared_ptr<commands::SecretStoreStatus> status,
                                       std::function<util::Result<void>()> start) {
  if (status->store->state() == platform::SecretStoreState::ready) return start();
  vlog::warn(vlog::kRoot, "the keyring is locked; phones are served once it is unlocked", {});
  status->locked = true;
  auto gate = std::make_shared<SecretGate>();
  gate->start = std::move(start);
  std::weak_ptr<commands::SecretStoreStatus> weak = status;
  auto check = [&app, weak, gate_ptr = gate.get()] {
    auto s = weak.lock();
    if (!s || !s->locked.load() || s->store->state() != platform::SecretStoreState::ready) return;
    s->locked = false;
    vlog::info(vlog::kRoot, "the keyring is unlocked; serving phones", {});
    if (auto r = gate_ptr->start(); !r)
      vlog::error(vlog::kRoot, "start after the keyring was unlocked failed", {vlog::field("error", r.error())});
    emit_status(app, *s);
  };
  status->recheck = [check] { platform::linux_impl::main_loop::run_or_post(check); };
  gate->watch = platform::linux_impl::watch_secret_service(check);
  app.states().manage(gate);
  return {};
}

}  // namespace app
