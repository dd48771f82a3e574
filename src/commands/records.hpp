// The argument and result records the command surface itself owns: `LabelPatch` and `IconPatch`
// (read by the strict reader from an object, or from an array of their fields in order), and the
// JSON forms of the results (`GridSize`, lists of buttons, pages and paired devices).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "commands/arg_value.hpp"
#include "commands/dispatcher.hpp"
#include "link/records.hpp"
#include "storage/layout.hpp"
#include "storage/records.hpp"
#include "storage/relabel.hpp"

namespace commands {

// The changes of `patch_button_labels_batch` and `patch_button_icons_batch`.
using LabelPatch = storage::LabelPatch;
using IconPatch = storage::IconPatch;

// Result forms, written straight to their JSON text by the records' writers.
JsonText grid_size_json(const storage::GridSize& size);                 // {"cols", "rows"}
JsonText buttons_json(const std::vector<storage::ButtonDef>& buttons);  // as in `layout.full`
JsonText page_json(const storage::Page& page);                          // {"id", "name", "position"}
JsonText pages_json(const std::vector<storage::Page>& pages);
JsonText paired_devices_json(const std::vector<storage::PairedDevice>& devices);

}  // namespace commands

namespace json::detail {
template <>
struct Reader<commands::LabelPatch> {
  static Result<commands::LabelPatch> read(Value v, Source src);
};
template <>
struct Reader<commands::IconPatch> {
  static Result<commands::IconPatch> read(Value v, Source src);
};
}  // namespace json::detail
