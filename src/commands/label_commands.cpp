/*
 * Rewrites labels and icons of buttons in the current layout and then tells phones. Each write is
 * preceded by reading the current layout's key, and phones are signalled after the write has
 * succeeded, so a failure returns its text and sends nothing. The single commands fill in a
 * ButtonFields and share patch_current_layout. The batches run the steps themselves because they
 * choose between a whole-layout signal, a patch of the affected buttons, and silence.
 */
#include "commands/label_commands.hpp"

#include <utility>

#include "commands/command_support.hpp"
#include "commands/records.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/relabel.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;
using OptText = std::optional<std::string>;

// Sets `fields` on the current layout's buttons of `action_type` (and `action_value` when given);
// signals phones when it succeeded.
asio::awaitable<UnitResult> patch_current_layout(PoolPtr pool, StatePtr state, std::string action_type,
                                                 OptText action_value, storage::ButtonFields fields) {
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  if (!key) co_return unit_err(key.error().text());
  auto op = storage::set_button_fields(*pool, *key, action_type, action_value, fields);
  if (auto r = co_await std::move(op); !r) co_return unit_err(r.error().text());
  signal_layout_changed(*state);
  co_return UnitResult{};
}

asio::awaitable<UnitResult> patch_button_label(PoolPtr pool, StatePtr state, std::string action_type,
                                               std::string action_value, OptText label, OptText sub_label,
                                               OptText icon) {
  // The initialiser is positional: label, sub-label, icon, then two fields left empty here.
  // Reordering ButtonFields could put text in the wrong field without a compile error. An absent
  // and a null JSON member both arrive as an empty optional.
  storage::ButtonFields fields{std::move(label), std::move(sub_label), std::move(icon), std::nullopt, std::nullopt};
  auto op = patch_current_layout(pool, state, std::move(action_type), std::move(action_value), std::move(fields));
  co_return co_await std::move(op);
}

asio::awaitable<UnitResult> patch_button_label_by_type(PoolPtr pool, StatePtr state, std::string action_type,
                                                       OptText label, OptText sub_label) {
  storage::ButtonFields fields{std::move(label), std::move(sub_label), std::nullopt, std::nullopt, std::nullopt};
  auto op = patch_current_layout(pool, state, std::move(action_type), std::nullopt, std::move(fields));
  co_return co_await std::move(op);
}

asio::awaitable<UnitResult> patch_button_icon(PoolPtr pool, StatePtr state, std::string action_type, OptText icon) {
  storage::ButtonFields fields{std::nullopt, std::nullopt, std::move(icon), std::nullopt, std::nullopt};
  auto op = patch_current_layout(pool, state, std::move(action_type), std::nullopt, std::move(fields));
  co_return co_await std::move(op);
}

asio::awaitable<UnitResult> patch_button_labels_batch(PoolPtr pool, StatePtr state, std::vector<LabelPatch> patches,
                                                      std::optional<bool> notify) {
  // An empty batch succeeds before the layout key is read, so it cannot fail on that read, and no
  // phone is signalled.
  if (patches.empty()) co_return UnitResult{};
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  if (!key) co_return unit_err(key.error().text());
  auto op = storage::apply_label_patches(*pool, *key, std::move(patches));
  auto out = co_await std::move(op);
  if (!out) co_return unit_err(out.error().text());
  // Left out, notify counts as true here but as false in the icon batch. With false the labels are
  // stored and phones are not told.
  if (notify.value_or(true)) {
    // Only relabelled-by-type buttons, or none at all: the whole layout is the simpler push.
    if (out->value_matched) {
      phone_link::broadcast_layout_patch(*state, std::move(out->affected));
    } else {
      signal_layout_changed(*state);
    }
  }
  co_return UnitResult{};
}

asio::awaitable<UnitResult> patch_button_icons_batch(PoolPtr pool, StatePtr state, std::vector<IconPatch> patches,
                                                     std::optional<bool> notify, std::optional<bool> notify_patch) {
  if (patches.empty()) co_return UnitResult{};
  const bool full = notify.value_or(false);
  const bool patch = notify_patch.value_or(false);
  auto read = storage::current_layout_key(*pool);
  auto key = co_await std::move(read);
  if (!key) co_return unit_err(key.error().text());
  // The swap mode follows notify alone: true picks keep_toggle, false or absent picks
  // old_to_toggle, whatever notifyPatch says.
  const auto swap = full ? storage::IconSwap::keep_toggle : storage::IconSwap::old_to_toggle;
  auto op = storage::apply_icon_patches(*pool, *key, std::move(patches), swap, patch);
  auto affected = co_await std::move(op);
  if (!affected) co_return unit_err(affected.error().text());
  // The full signal wins when both flags are true, and the affected list is dropped. With only
  // notifyPatch true the list goes out as a patch; with both absent the icons are stored silently.
  if (full) {
    signal_layout_changed(*state);
  } else if (patch) {
    phone_link::broadcast_layout_patch(*state, std::move(*affected));
  }
  co_return UnitResult{};
}

}  // namespace

void register_label_commands(Catalogue& cat) {
  auto text = [](std::string_view key) { return arg::json<std::string>(key); };
  auto opt_text = [](std::string_view key) { return arg::json<OptText>(key); };
  // Specs are matched to the body's parameters by position, not by key: swapping actionType and
  // actionValue would still compile, as both are strings. A spec holds just a string_view of its
  // key, so the key needs storage that outlives the catalogue, as these literals have.
  cat.add_async("patch_button_label", patch_button_label, pool_arg(), state_arg(), text("actionType"),
                text("actionValue"), opt_text("label"), opt_text("subLabel"), opt_text("icon"));
  cat.add_async("patch_button_label_by_type", patch_button_label_by_type, pool_arg(), state_arg(), text("actionType"),
                opt_text("label"), opt_text("subLabel"));
  cat.add_async("patch_button_icon", patch_button_icon, pool_arg(), state_arg(), text("actionType"), opt_text("icon"));
  cat.add_async("patch_button_labels_batch", patch_button_labels_batch, pool_arg(), state_arg(),
                arg::json<std::vector<LabelPatch>>("patches"), arg::json<std::optional<bool>>("notify"));
  cat.add_async("patch_button_icons_batch", patch_button_icons_batch, pool_arg(), state_arg(),
                arg::json<std::vector<IconPatch>>("patches"), arg::json<std::optional<bool>>("notify"),
                arg::json<std::optional<bool>>("notifyPatch"));
}

}  // namespace commands
