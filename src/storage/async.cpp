// The awaitable forms of the storage operations: each runs its blocking form on a pool worker.
#include "storage/storage.hpp"

namespace storage {

// Defines the coroutine `name` around sync::name. Parameters are taken by value, since an asio
// awaitable starts only when awaited and a caller's temporaries could be gone by then. The job
// copies the arguments it uses, so the string views of the blocking form point into the job's own
// strings during the call. The pool is captured by address instead: it lives in the coroutine
// frame, which must outlast the job. `##` drops the comma when no arguments follow the pool. A
// return type with a comma outside parentheses would split into two macro arguments, so it needs
// an alias.
#define VORPANE_ASYNC(ret, name, params, ...)                              \
  asio::awaitable<Result<ret>> name params {                               \
    auto job = [=, pp = &pool] { return sync::name(*pp, ##__VA_ARGS__); }; \
    auto op = pool.run_blocking(std::move(job));                           \
    co_return co_await std::move(op);                                      \
  }

// Each use gives the result type, the name, the parameter list in parentheses, then the arguments
// after the pool in the order the blocking form takes them. This one calls sync::set_setting(*pp,
// key, value). The arguments are not checked against the parameter list: with two strings,
// swapping them would still compile and store the key under the value. The parameter types must
// match the awaitable declared in the header, or this defines another overload and the declared
// one fails to link.
VORPANE_ASYNC(void, set_setting, (Pool pool, std::string key, std::string value), key, value)
VORPANE_ASYNC(std::optional<std::string>, get_setting, (Pool pool, std::string key), key)
VORPANE_ASYNC(bool, get_tray_visible, (Pool pool))

VORPANE_ASYNC(std::optional<ObsConfig>, load_obs_config_with_password, (Pool pool))
VORPANE_ASYNC(void, save_obs_config, (Pool pool, std::optional<ObsConfig> config), config)
VORPANE_ASYNC(std::optional<std::string>, load_obs_password, (Pool pool))

VORPANE_ASYNC(std::optional<std::string>, read_desktop_name, (Pool pool))

VORPANE_ASYNC(GridSize, read_grid_size, (Pool pool))
VORPANE_ASYNC(std::string, current_layout_key, (Pool pool))
VORPANE_ASYNC(bool, read_show_labels, (Pool pool))
VORPANE_ASYNC(CurrentLayout, read_current_layout, (Pool pool))

VORPANE_ASYNC(std::vector<Page>, list_pages_for_layout, (Pool pool, std::string layout_key), layout_key)
VORPANE_ASYNC(std::vector<ButtonDef>, list_buttons_for_layout,
              (Pool pool, std::string layout_key, std::optional<std::string> page_id), layout_key, page_id)
VORPANE_ASYNC(std::optional<ButtonDef>, get_button, (Pool pool, std::string id), id)
VORPANE_ASYNC(void, upsert_button_row, (Pool pool, std::string layout_key, ButtonDef button), layout_key, button)
VORPANE_ASYNC(void, delete_button_by_id, (Pool pool, std::string id), id)

VORPANE_ASYNC(void, change_grid_size, (Pool pool, GridSize size), size)
VORPANE_ASYNC(Page, create_page, (Pool pool, std::string layout_key, std::string name), layout_key, name)
VORPANE_ASYNC(void, rename_page, (Pool pool, std::string page_id, std::string name), page_id, name)
VORPANE_ASYNC(void, delete_page, (Pool pool, std::string page_id), page_id)
VORPANE_ASYNC(void, reorder_pages, (Pool pool, std::string layout_key, std::vector<std::string> page_ids), layout_key,
              page_ids)
VORPANE_ASYNC(void, move_button,
              (Pool pool, std::string layout_key, std::string button_id, std::int64_t new_position,
               std::optional<std::string> new_page_id),
              layout_key, button_id, new_position, new_page_id)
VORPANE_ASYNC(void, reset_to_presets, (Pool pool, std::string layout_key), layout_key)

VORPANE_ASYNC(void, set_button_fields,
              (Pool pool, std::string layout_key, std::string action_type, std::optional<std::string> action_value,
               ButtonFields fields),
              layout_key, action_type, action_value, fields)
VORPANE_ASYNC(LabelOutcome, apply_label_patches, (Pool pool, std::string layout_key, std::vector<LabelPatch> patches),
              layout_key, patches)
VORPANE_ASYNC(std::vector<ButtonDef>, apply_icon_patches,
              (Pool pool, std::string layout_key, std::vector<IconPatch> patches, IconSwap swap, bool list_affected),
              layout_key, patches, swap, list_affected)

VORPANE_ASYNC(std::vector<PairedDevice>, list_paired_devices, (Pool pool))
VORPANE_ASYNC(void, forget_device, (Pool pool, std::string pubkey), pubkey)
VORPANE_ASYNC(DeviceOpening, pair_device, (Pool pool, NewDevice device, bool want_platform), device, want_platform)
VORPANE_ASYNC(DeviceOpening, open_paired_device, (Pool pool, std::string pubkey, bool want_platform), pubkey,
              want_platform)
VORPANE_ASYNC(bool, recheck_device, (Pool pool, std::string pubkey, std::optional<DeviceDetails> refresh), pubkey,
              refresh)
VORPANE_ASYNC(void, note_disconnected, (Pool pool, std::string pubkey, std::int64_t at), pubkey, at)

#undef VORPANE_ASYNC

}  // namespace storage
