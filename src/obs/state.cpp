#include "obs/state.hpp"

#include <algorithm>
#include <cctype>

namespace obs {
namespace {
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}
}  // namespace

boost::asio::awaitable<void> set_config(ObsState& state, std::optional<storage::ObsConfig> config) {
  auto guard = co_await state.lock.lock();
  if (state.config != config) state.client.reset();
  state.config = std::move(config);
}

boost::asio::awaitable<ObsStatus> obs_read_status(ObsState& state) {
  auto guard = co_await state.lock.lock();
  ObsStatus s;
  s.configured = state.config && !blank(state.config->host) && state.config->port != 0;
  s.connected = state.client != nullptr;
  co_return s;
}

phone_link::ObsConnectedProbe connected_probe(std::shared_ptr<ObsState> state) {
  return [state]() -> boost::asio::awaitable<bool> {
    auto status = co_await obs_read_status(*state);
    co_return status.connected;
  };
}

}  // namespace obs
