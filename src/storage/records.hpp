// Plain records that storage reads and writes: buttons, pages, popover rows, paired devices. Their
// JSON forms live with the phone protocol; here they are only data, shared by every module.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace storage {

struct PopoverRow {
  std::string label;
  std::string value;
  std::optional<std::string> type;
  std::optional<std::string> badge;
  std::optional<double> ratio;
  std::optional<std::string> right_label;
  std::optional<std::string> color;

  friend bool operator==(const PopoverRow&, const PopoverRow&) = default;
};

// A button as the UI and phones see it. A row of `buttons` holds all but the last three members.
struct ButtonDef {
  std::string id;
  std::optional<std::string> page_id;
  std::int32_t position = 0;
  std::string label;
  std::optional<std::string> sub_label;
  std::optional<std::string> icon;
  std::optional<std::string> toggle_icon;
  std::string action_type;
  std::string action_value;
  bool show_label = false;
  std::optional<std::string> category_key;
  std::optional<bool> missing_plugin;
  std::optional<std::vector<PopoverRow>> popover_rows;

  friend bool operator==(const ButtonDef&, const ButtonDef&) = default;
};

struct Page {
  std::string id;
  std::string name;
  std::int32_t position = 0;

  friend bool operator==(const Page&, const Page&) = default;
};

// A paired phone, one row of `devices`. Times are whole seconds since the Unix epoch.
struct PairedDevice {
  std::string pubkey;
  std::string name;
  std::int64_t paired_at = 0;
  std::optional<std::string> platform;  // as stored, not checked
  std::optional<std::string> model_name;
  std::optional<std::string> os_version;
  std::optional<std::int64_t> last_disconnected_at;

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

}  // namespace storage
