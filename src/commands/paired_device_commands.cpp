/*
 * Lists the paired phones and forgets one by its public key. Forgetting goes from the stored row
 * to the connected map, then to the phone's session and the UI, and ends by running the list
 * command for its answer.
 */
#include "commands/paired_device_commands.hpp"

#include "commands/command_support.hpp"
#include "commands/records.hpp"
#include "storage/devices.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<TextResult> paired_devices(PoolPtr pool) {
  auto op = storage::list_paired_devices(*pool);
  auto list = co_await std::move(op);
  if (!list) co_return text_err(list.error().text());
  co_return text_ok(paired_devices_json(*list));
}

asio::awaitable<TextResult> forget_paired_device(PoolPtr pool, StatePtr state, std::string pubkey) {
  auto op = storage::forget_device(*pool, pubkey);
  // A failed delete stops here, before the connected map is touched or the session is told.
  if (auto deleted = co_await std::move(op); !deleted) co_return text_err(deleted.error().text());
  bool was_connected = false;
  {
    auto& connected = state->connected();
    auto guard = co_await connected.lock.lock();
    // `erase` returns how many entries went, so a phone that was not connected gives 0 and no
    // event for the UI.
    was_connected = connected.by_pubkey.erase(pubkey) > 0;
  }
  // Sent after the lock is released; the session of that phone ends on it without a second word.
  state->device_forgotten_tx().send(pubkey);
  if (was_connected) phone_link::emit_to_ui(*state, "mobile-disconnected", "null");
  co_return co_await paired_devices(pool);
}

}  // namespace

void register_paired_device_commands(Catalogue& cat) {
  cat.add_async("paired_devices", paired_devices, pool_arg());
  cat.add_async("forget_paired_device", forget_paired_device, pool_arg(), state_arg(),
                arg::json<std::string>("pubkey"));
}

}  // namespace commands
