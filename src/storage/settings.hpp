// The settings store: text values under text keys in `settings`, typed readers that never fail on a
// bad stored value (only database failures are errors), and protected values for secrets.
// Each operation has a blocking form in storage::sync and an awaitable form in storage.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/pool.hpp"

namespace storage {

// Settings keys.
namespace keys {
inline constexpr std::string_view kLanguage = "language";
inline constexpr std::string_view kDesktopName = "desktop_name";
inline constexpr std::string_view kTrayVisible = "tray_visible";
inline constexpr std::string_view kNotificationsEnabled = "notifications_enabled";
inline constexpr std::string_view kShowLabels = "show_labels";
inline constexpr std::string_view kGridCols = "grid_cols";
inline constexpr std::string_view kGridRows = "grid_rows";
inline constexpr std::string_view kServerId = "server_id";
inline constexpr std::string_view kNoiseStaticPriv = "noise_static_priv";
inline constexpr std::string_view kNoiseStaticPub = "noise_static_pub";
inline constexpr std::string_view kObsConfig = "obs_config";
inline constexpr std::string_view kPresetsSeededV2 = "default_presets_seeded_v2";
inline constexpr std::string_view kPresetsSeededV3Prefix = "default_presets_seeded_v3_";
inline constexpr std::string_view kDevicesWipedForNoiseV1 = "devices_wiped_for_noise_v1";
}  // namespace keys

// "default_presets_seeded_v3_" + layout key.
std::string preset_flag_key(std::string_view layout_key);

// Text helpers with the rules of the settings readers.
// Removes Unicode White_Space at both ends; none when nothing is left.
std::optional<std::string> trim_to_option(std::string_view text);
std::string trim_white_space(std::string_view text);
// Optional single '+', then ASCII digits only, at most 4294967295. No trimming.
std::optional<std::uint32_t> parse_u32(std::string_view text);

namespace sync {
Result<void> set_setting(const Pool& pool, std::string_view key, std::string_view value);
// The stored text as it is; none when there is no row or the value is not text.
Result<std::optional<std::string>> get_setting(const Pool& pool, std::string_view key);
Result<std::optional<std::uint32_t>> get_setting_u32(const Pool& pool, std::string_view key);
Result<void> delete_setting(const Pool& pool, std::string_view key);

Result<std::optional<std::string>> get_language(const Pool& pool);  // trimmed, blank = none
Result<bool> get_notifications_enabled(const Pool& pool);           // false only for exactly "false"
Result<bool> get_tray_visible(const Pool& pool);                    // false only for exactly "false"
}  // namespace sync

asio::awaitable<Result<void>> set_setting(Pool pool, std::string key, std::string value);
asio::awaitable<Result<std::optional<std::string>>> get_setting(Pool pool, std::string key);
asio::awaitable<Result<bool>> get_tray_visible(Pool pool);

// Protected values: the bytes sealed (XChaCha20-Poly1305) under a key kept in the pool's secret
// store, written as lower-case hex. Protecting fails only when the secret store does. Unprotecting
// gives none for text that is not hex or does not open with the key; an unreachable or locked
// store, or a value sealed by a store that is not in use, is an error (never "none").
Result<std::string> protect_value(const Pool& pool, std::string_view bytes);
Result<std::optional<std::string>> unprotect_value(const Pool& pool, std::string_view text);

}  // namespace storage
