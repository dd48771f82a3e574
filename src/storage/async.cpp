// The awaitable forms of the storage operations: each runs its blocking form on a pool worker.
#include "storage/storage.hpp"

namespace storage {

#define VORPANE_ASYNC(ret, name, params, ...)                                       \
  asio::awaitable<Result<ret>> name params {                                         \
    auto job = [=, pp = &pool] { return sync::name(*pp, ##__VA_ARGS__); };              \
    auto r = co_await pool.run_blocking(std::move(job));                                  \
    co_return r;                                                                          \
  }

VORPANE_ASYNC(void, set_setting, (Pool pool, std::string key, std::string value), key, value)
VORPANE_ASYNC(std::optional<std::string>, get_setting, (Pool pool, std::string key), key)
VORPANE_ASYNC(std::optional<std::uint32_t>, get_setting_u32, (Pool pool, std::string key), key)
VORPANE_ASYNC(void, delete_setting, (Pool pool, std::string key), key)
VORPANE_ASYNC(std::optional<std::string>, get_language, (Pool pool))
VORPANE_ASYNC(bool, get_notifications_enabled, (Pool pool))
VORPANE_ASYNC(bool, get_tray_visible, (Pool pool))

VORPANE_ASYNC(std::optional<ObsConfig>, load_obs_config, (Pool pool))
VORPANE_ASYNC(std::optional<ObsConfig>, load_obs_config_with_password, (Pool pool))
VORPANE_ASYNC(void, save_obs_config, (Pool pool, std::optional<ObsConfig> config), config)
VORPANE_ASYNC(std::optional<std::string>, load_obs_password, (Pool pool))

VORPANE_ASYNC(std::string, get_or_create_server_id, (Pool pool))
VORPANE_ASYNC(std::optional<std::string>, read_desktop_name, (Pool pool))
VORPANE_ASYNC(std::string, desktop_name_or_host, (Pool pool))
VORPANE_ASYNC(StaticKeypair, load_or_create_noise_keypair, (Pool pool))

VORPANE_ASYNC(GridSize, read_grid_size, (Pool pool))
VORPANE_ASYNC(std::string, current_layout_key, (Pool pool))
VORPANE_ASYNC(bool, read_show_labels, (Pool pool))
VORPANE_ASYNC(void, write_grid_size, (Pool pool, GridSize size), size)

VORPANE_ASYNC(std::string, ensure_first_page, (Pool pool, std::string layout_key), layout_key)
VORPANE_ASYNC(std::vector<Page>, list_pages_for_layout, (Pool pool, std::string layout_key), layout_key)
VORPANE_ASYNC(std::vector<ButtonDef>, list_buttons_for_layout,
              (Pool pool, std::string layout_key, std::optional<std::string> page_id), layout_key, page_id)
VORPANE_ASYNC(std::optional<ButtonDef>, get_button, (Pool pool, std::string id), id)
VORPANE_ASYNC(void, upsert_button_row, (Pool pool, std::string layout_key, ButtonDef button), layout_key, button)
VORPANE_ASYNC(void, delete_button_by_id, (Pool pool, std::string id), id)
VORPANE_ASYNC(std::vector<ButtonDef>, find_buttons_by_action,
              (Pool pool, std::string layout_key, std::string action_type, std::string action_value), layout_key,
              action_type, action_value)
VORPANE_ASYNC(void, set_labels_by_type,
              (Pool pool, std::string layout_key, std::string action_type, std::optional<std::string> label,
               std::optional<std::string> sub_label),
              layout_key, action_type, label, sub_label)
VORPANE_ASYNC(void, set_icons_by_action,
              (Pool pool, std::string layout_key, std::string action_type, std::optional<std::string> icon,
               std::optional<std::string> toggle_icon, std::optional<std::string> action_value),
              layout_key, action_type, icon, toggle_icon, action_value)

VORPANE_ASYNC(void, seed_default_presets, (Pool pool, std::string layout_key), layout_key)

VORPANE_ASYNC(std::vector<PairedDevice>, list_paired_devices, (Pool pool))
VORPANE_ASYNC(std::optional<std::string>, get_device_platform, (Pool pool, std::string pubkey), pubkey)

#undef VORPANE_ASYNC

}  // namespace storage
