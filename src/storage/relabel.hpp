// Changing the label, icon or action value of every button that runs a given action, one change or
// a batch of them, as plug-ins and the UI keep buttons up to date.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/pool.hpp"
#include "storage/records.hpp"

namespace storage {

// The columns to write; a member left empty is left alone.
struct ButtonFields {
  std::optional<std::string> label;
  std::optional<std::string> sub_label;
  std::optional<std::string> icon;
  std::optional<std::string> toggle_icon;
  std::optional<std::string> action_value;  // written last: the others still match the old value
};

// One label change of a batch.
struct LabelPatch {
  std::string action_type;
  std::optional<std::string> action_value;  // none: every button of the type
  std::optional<std::string> label;
  std::optional<std::string> sub_label;
  std::optional<std::string> next_action_value;
  std::optional<std::vector<PopoverRow>> popover_rows;

  friend bool operator==(const LabelPatch&, const LabelPatch&) = default;
};

// One icon change of a batch.
struct IconPatch {
  std::string action_type;
  std::optional<std::string> action_value;  // none: every button of the type
  std::optional<std::string> icon;
  std::optional<std::string> toggle_icon;

  friend bool operator==(const IconPatch&, const IconPatch&) = default;
};

// What a label batch changed.
struct LabelOutcome {
  std::vector<ButtonDef> affected;  // in patch order; a button matched twice is listed twice
  bool value_matched = false;       // a patch with an action value matched a button
};

// How an icon batch treats an icon given without a toggle icon.
enum class IconSwap {
  keep_toggle,    // the toggle icon becomes the new icon too
  old_to_toggle,  // the stored icon becomes the toggle icon
};

namespace sync {
// One statement per given field, in member order, on the buttons of `action_type` (and of
// `action_value` when given); stops at the first failure.
Result<void> set_button_fields(const Pool& pool, std::string_view layout_key, std::string_view action_type,
                               const std::optional<std::string>& action_value, const ButtonFields& fields);
// By page id text, then position.
Result<std::vector<ButtonDef>> find_buttons_by_type(const Pool& pool, std::string_view layout_key,
                                                    std::string_view action_type);
// A patch without an action value relabels every button of its type; one with a value may also
// give the buttons a new value and popover rows (carried by the affected buttons, not stored).
Result<LabelOutcome> apply_label_patches(const Pool& pool, std::string_view layout_key,
                                         const std::vector<LabelPatch>& patches);
// The buttons changed, when `list_affected`; patches with neither icon are skipped.
Result<std::vector<ButtonDef>> apply_icon_patches(const Pool& pool, std::string_view layout_key,
                                                  const std::vector<IconPatch>& patches, IconSwap swap,
                                                  bool list_affected);
}  // namespace sync

asio::awaitable<Result<void>> set_button_fields(Pool pool, std::string layout_key, std::string action_type,
                                                std::optional<std::string> action_value, ButtonFields fields);
asio::awaitable<Result<LabelOutcome>> apply_label_patches(Pool pool, std::string layout_key,
                                                          std::vector<LabelPatch> patches);
asio::awaitable<Result<std::vector<ButtonDef>>> apply_icon_patches(Pool pool, std::string layout_key,
                                                                   std::vector<IconPatch> patches, IconSwap swap,
                                                                   bool list_affected);

}  // namespace storage
