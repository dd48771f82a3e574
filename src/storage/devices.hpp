// Reads of the paired phones kept in `devices`. Writes (pairing, metrics, disconnection, forgetting)
// are single statements their owners run through Pool::run.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/pool.hpp"
#include "storage/records.hpp"

namespace storage {

namespace sync {
// Never-disconnected phones first, then by last disconnection (newest first), then by pairing
// time (newest first).
Result<std::vector<PairedDevice>> list_paired_devices(const Pool& pool);
// The stored platform text unchanged; none for no row or NULL.
Result<std::optional<std::string>> get_device_platform(const Pool& pool, std::string_view pubkey);
}  // namespace sync

asio::awaitable<Result<std::vector<PairedDevice>>> list_paired_devices(Pool pool);
asio::awaitable<Result<std::optional<std::string>>> get_device_platform(Pool pool, std::string pubkey);

}  // namespace storage
