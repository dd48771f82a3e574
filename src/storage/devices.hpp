// The paired phones kept in `devices`: listing, their platform, forgetting one, and what a phone's
// connection stores and reads as it opens and ends.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/identity.hpp"
#include "storage/pool.hpp"
#include "storage/records.hpp"

namespace storage {

// What a phone tells of itself; an absent member keeps what is stored.
struct DeviceDetails {
  std::optional<std::string> platform;
  std::optional<std::string> model_name;
  std::optional<std::string> os_version;
};

// A phone that has just proved its PIN. Times are whole seconds since the Unix epoch.
struct NewDevice {
  std::string pubkey;
  std::string name;
  std::int64_t paired_at = 0;
  DeviceDetails details;
};

// What a phone's connection reads as it opens, in one trip to the pool.
struct DeviceOpening {
  bool paired = false;
  std::optional<std::string> platform;  // the stored text, when asked for; none when unreadable
  ServerIdentity identity;              // read only for a paired phone
  std::string name;                     // as paired; empty when unreadable
};

namespace sync {
// Never-disconnected phones first, then by last disconnection (newest first), then by pairing
// time (newest first).
Result<std::vector<PairedDevice>> list_paired_devices(const Pool& pool);
// The stored platform text unchanged; none for no row or NULL.
Result<std::optional<std::string>> get_device_platform(const Pool& pool, std::string_view pubkey);
// Deletes the phone's row; an unknown key is no error.
Result<void> forget_device(const Pool& pool, std::string_view pubkey);
// Adds the phone's row, or renames and re-dates the row it has (its details as DeviceDetails
// says); then reads the opening of the now paired phone. Only a failed write is an error.
Result<DeviceOpening> pair_device(const Pool& pool, const NewDevice& device, bool want_platform);
// A phone coming back: not paired when it has no row; an error only when the lookup fails.
Result<DeviceOpening> open_paired_device(const Pool& pool, std::string_view pubkey, bool want_platform);
// Whether the phone still has its row; when it has and `refresh` is given, the details are
// written too (a failed write of them is ignored).
Result<bool> recheck_device(const Pool& pool, std::string_view pubkey, const std::optional<DeviceDetails>& refresh);
Result<void> note_disconnected(const Pool& pool, std::string_view pubkey, std::int64_t at);
}  // namespace sync

asio::awaitable<Result<std::vector<PairedDevice>>> list_paired_devices(Pool pool);
asio::awaitable<Result<void>> forget_device(Pool pool, std::string pubkey);
asio::awaitable<Result<DeviceOpening>> pair_device(Pool pool, NewDevice device, bool want_platform);
asio::awaitable<Result<DeviceOpening>> open_paired_device(Pool pool, std::string pubkey, bool want_platform);
asio::awaitable<Result<bool>> recheck_device(Pool pool, std::string pubkey, std::optional<DeviceDetails> refresh);
asio::awaitable<Result<void>> note_disconnected(Pool pool, std::string pubkey, std::int64_t at);

}  // namespace storage
