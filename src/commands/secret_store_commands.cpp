#include "commands/secret_store_commands.hpp"

#include "base/log.hpp"
#include "util/runtime.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;
using StatusPtr = std::shared_ptr<SecretStoreStatus>;

arg::State<SecretStoreStatus> status_arg() { return arg::state<SecretStoreStatus>("secrets"); }

// `unlockError` when the keyring could not even show its prompt: the window says what to do.
asio::awaitable<Json> unlock_secret_store(StatusPtr s) {
  std::optional<std::string> failed;
  if (s->locked.load() && s->store) {
    auto op = util::spawn_blocking(s->prompts, [store = s->store] { return store->unlock(); });
    auto r = co_await std::move(op);
    if (!r) {
      vlog::warn(vlog::kRoot, "keyring unlock failed", {vlog::field("error", r.error())});
      failed = r.error();
    }
    // The watch also sees the change; asking again here covers a service that tells nothing.
    if (s->recheck) s->recheck();
  }
  auto out = secret_store_json(*s, false);
  if (failed) out["unlockError"] = *failed;
  co_return out;
}

}  // namespace

Json secret_store_json(SecretStoreStatus& s, bool take_notice) {
  bool key_file = s.store && s.store->backend() == platform::SecretBackend::KeyFile;
  return Json{{"state", s.locked.load() ? "locked" : "ready"},
              {"backend", key_file ? "keyFile" : "secretService"},
              {"keyFileNotice", take_notice ? s.key_file_notice.exchange(false) : s.key_file_notice.load()}};
}

void register_secret_store_commands(Catalogue& cat) {
  cat.add_sync(
      "secret_store_status", [](StatusPtr s) { return secret_store_json(*s, true); }, status_arg());
  cat.add_async("unlock_secret_store", unlock_secret_store, status_arg());
}

}  // namespace commands
