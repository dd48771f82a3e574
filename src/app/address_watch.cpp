/*
 * Emits an event to the pages when a network signal really alters the address list. Each signal
 * triggers a fresh reading, which is compared with the last one and replaces it if different.
 */
#include "app/address_watch.hpp"

#include "base/log.hpp"

namespace app {

namespace {

// Order counts, so the same addresses ranked differently are a change.
bool same(const std::vector<phone_link::ServerAddress>& a, const std::vector<phone_link::ServerAddress>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].interface_name != b[i].interface_name || a[i].ipv4 != b[i].ipv4) return false;
  return true;
}

}  // namespace

// read() uses lister_, so that member must stay declared before last_.
AddressChanges::AddressChanges(platform::InterfaceLister lister) : lister_(std::move(lister)), last_(read()) {}

std::vector<phone_link::ServerAddress> AddressChanges::read() const {
  auto list = phone_link::list_server_addresses(lister_);
  return list ? std::move(*list) : std::vector<phone_link::ServerAddress>{};
}

bool AddressChanges::changed() {
  auto now = read();
  if (same(now, last_)) return false;
  last_ = std::move(now);
  return true;
}

std::unique_ptr<platform::NetworkWatch> watch_addresses(std::shared_ptr<platform::AppHandle> app,
                                                        platform::InterfaceLister lister) {
  // Owned by the callback too, so the last reading survives this function's return.
  auto changes = std::make_shared<AddressChanges>(std::move(lister));
  return platform::watch_network([app = std::move(app), changes] {
    if (!changes->changed()) return;
    vlog::info(vlog::kRoot, "network addresses changed", {});
    app->emit(kNetworkChangedEvent, "null");
  });
}

}  // namespace app
