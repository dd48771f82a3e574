/*
 * Converts command data in both directions: storage records become JSON text for answers, and JSON
 * arguments become label and icon patches. Decoding is driven by one constant table per patch
 * type, which the readers at the end hand to `read_record`.
 */
#include "commands/records.hpp"

#include "json/decode.hpp"
#include "json/value.hpp"
#include "link/records.hpp"

namespace commands {

using json::Need;

namespace {

// Each row ties a JSON key to the field it fills. The 6 is the number of rows and must change with
// them; only `actionType` has to be present.
constexpr json::Shape<LabelPatch, 6> kLabelPatch{
    "struct LabelPatch",
    {{
        {"actionType", Need::required, &json::member<&LabelPatch::action_type>},
        {"actionValue", Need::optional, &json::member<&LabelPatch::action_value>},
        {"label", Need::optional, &json::member<&LabelPatch::label>},
        {"subLabel", Need::optional, &json::member<&LabelPatch::sub_label>},
        {"nextActionValue", Need::optional, &json::member<&LabelPatch::next_action_value>},
        {"popoverRows", Need::optional, &json::member<&LabelPatch::popover_rows>},
    }}};

constexpr json::Shape<IconPatch, 4> kIconPatch{
    "struct IconPatch",
    {{
        {"actionType", Need::required, &json::member<&IconPatch::action_type>},
        {"actionValue", Need::optional, &json::member<&IconPatch::action_value>},
        {"icon", Need::optional, &json::member<&IconPatch::icon>},
        {"toggleIcon", Need::optional, &json::member<&IconPatch::toggle_icon>},
    }}};

}  // namespace

// The writer puts its output into `out.text`, so the object must be closed before `out` is
// returned. Five columns and three rows give {"cols":5,"rows":3}.
JsonText grid_size_json(const storage::GridSize& size) {
  JsonText out;
  json::Writer w(out.text);
  w.begin_object().member("cols", size.cols).member("rows", size.rows).end_object();
  return out;
}

JsonText buttons_json(const std::vector<storage::ButtonDef>& buttons) { return {phone_link::to_json(buttons)}; }
JsonText page_json(const storage::Page& page) { return {phone_link::to_json(page)}; }
JsonText pages_json(const std::vector<storage::Page>& pages) { return {phone_link::to_json(pages)}; }
JsonText paired_devices_json(const std::vector<storage::PairedDevice>& devices) {
  return {phone_link::to_json(devices)};
}

}  // namespace commands

namespace json::detail {

// `kLabelPatch` sits in an unnamed namespace, so this definition has to stay in the same source
// file as the table.
Result<commands::LabelPatch> Reader<commands::LabelPatch>::read(Value v, Source src) {
  return read_record(v, commands::kLabelPatch, src);
}

Result<commands::IconPatch> Reader<commands::IconPatch>::read(Value v, Source src) {
  return read_record(v, commands::kIconPatch, src);
}

}  // namespace json::detail
