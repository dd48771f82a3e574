#include "app/secret_gate.hpp"

#include <boost/asio/post.hpp>

#include <atomic>

#include "base/log.hpp"
#include "platform/linux/secrets/secret_store.hpp"
#include "platform/linux/system/main_loop.hpp"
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

namespace {
// Key files kept for want of a usable keyring, watching for it to be unlocked.
struct KeyFileMove {
  std::shared_ptr<void> watch;
  std::atomic<bool> pending{false};
  std::atomic<bool> moved{false};
};
}  // namespace

std::shared_ptr<commands::SecretStoreStatus> choose_secret_store(Application& app, const storage::Pool& pool,
                                                                 std::shared_ptr<ChosenSecretStore> chosen,
                                                                 const std::filesystem::path& keys_folder) {
  // Any stored key pair, sealed or from an older version in the clear, means secrets were kept.
  auto key = storage::sync::get_setting(pool, storage::keys::kNoiseStaticPriv);
  bool keeps_secrets = !key || *key;
  auto choice = platform::linux_impl::choose_secret_store(keys_folder, keeps_secrets);
  chosen->choose(choice.store);
  auto status = std::make_shared<commands::SecretStoreStatus>();
  status->store = chosen;
  status->key_file_notice = choice.fell_back;
  app.states().manage(status);
  if (!choice.waits_for_keyring) return status;

  auto move = std::make_shared<KeyFileMove>();
  std::weak_ptr<commands::SecretStoreStatus> weak = status;
  // Off the main loop, one at a time, on the thread that never waits for anything but the keyring.
  auto try_move = [&app, weak, chosen, keys_folder, m = move.get()] {
    auto s = weak.lock();
    if (!s || m->moved.load() || m->pending.exchange(true)) return;
    boost::asio::post(s->prompts, [&app, weak, chosen, keys_folder, m] {
      bool moved = chosen->replace([&] { return platform::linux_impl::move_key_files_to_keyring(keys_folder); });
      m->pending = false;
      if (!moved) return;
      m->moved = true;
      platform::linux_impl::main_loop::run_or_post([&app, weak] {
        if (auto s = weak.lock()) emit_status(app, *s);
      });
    });
  };
  move->watch = platform::linux_impl::watch_secret_service(try_move);
  app.states().manage(move);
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
