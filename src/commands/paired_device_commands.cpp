#include "commands/paired_device_commands.hpp"

#include "commands/command_support.hpp"
#include "commands/records.hpp"
#include "storage/devices.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<JsonResult> paired_devices(StatePtr state) {
  storage::Pool pool = state->pool();
  auto job = [pool]() { return storage::sync::list_paired_devices(pool); };
  auto list = co_await on_pool(pool, std::move(job));
  if (!list) co_return json_err(list.error().text());
  co_return json_ok(paired_devices_json(*list));
}

asio::awaitable<JsonResult> forget_paired_device(StatePtr state, std::string pubkey) {
  storage::Pool pool = state->pool();
  auto job = [pool, pubkey]() {
    return pool.with_connection(
        [&](storage::sql::Connection& c) { c.execute("DELETE FROM devices WHERE pubkey = ?", pubkey); });
  };
  auto deleted = co_await on_pool(pool, std::move(job));
  if (!deleted) co_return json_err(deleted.error().text());
  {
    auto& connected = state->connected();
    auto guard = co_await connected.lock.lock();
    connected.by_pubkey.erase(pubkey);
  }
  // Sent after the lock is released; the session of that phone ends on it.
  state->device_forgotten_tx().send(pubkey);
  co_return co_await paired_devices(state);
}

}  // namespace

void register_paired_device_commands(Catalogue& cat) {
  using phone_link::WsServerState;
  cat.add_async("paired_devices", paired_devices, arg::state<WsServerState>("state"));
  cat.add_async("forget_paired_device", forget_paired_device, arg::state<WsServerState>("state"),
                arg::json<std::string>("pubkey"));
}

}  // namespace commands
