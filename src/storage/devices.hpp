// The paired phones kept in `devices`: listing, their platform, and forgetting one.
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
// Deletes the phone's row; an unknown key is no error.
Result<void> forget_device(const Pool& pool, std::string_view pubkey);
}  // namespace sync

asio::awaitable<Result<std::vector<PairedDevice>>> list_paired_devices(Pool pool);
asio::awaitable<Result<void>> forget_device(Pool pool, std::string pubkey);

}  // namespace storage
