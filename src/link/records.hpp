// JSON forms of the records that travel between the desktop, its web UI and phones: buttons, pages,
// popover rows (read and written) and the device records (written only). The plain structs of
// buttons, pages and paired devices are storage's; the live-session records are defined here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "json/writer.hpp"
#include "storage/records.hpp"

namespace phone_link {

using storage::ButtonDef;
using storage::Page;
using storage::PairedDevice;
using storage::PopoverRow;

enum class Platform : std::uint8_t { ios, android };
enum class LandscapeOrientation : std::uint8_t { left, right };

std::string_view platform_text(Platform p);                      // "ios", "android"
std::string_view orientation_text(LandscapeOrientation o);       // "left", "right"
std::optional<Platform> platform_from_text(std::string_view s);  // exact lower-case only

// What a phone tells of itself in its opening message, all optional; device.metrics tells the screen
// part again. The one description the pairing request and the connected list hold.
struct DeviceDescription {
  std::optional<double> screen_width, screen_height;
  std::optional<double> safe_area_top, safe_area_right, safe_area_bottom, safe_area_left;
  std::optional<LandscapeOrientation> landscape_orientation;
  std::optional<Platform> platform;
  std::optional<std::string> model_name;
  std::optional<std::string> os_version;
  std::optional<std::string> client_version;

  // Takes the screen part (size, safe area, landscape side) of `newer`; the rest stays.
  void update_screen(const DeviceDescription& newer);
  friend bool operator==(const DeviceDescription&, const DeviceDescription&) = default;
};

// A phone that has just asked to pair (payload of `pair-requested`).
struct DeviceInfo {
  std::string device_name;
  std::string addr;
  DeviceDescription device;
  // Requests over the total rate since the last one told, folded into this one ("alsoRequested",
  // written only when there were some).
  std::uint64_t also_requested = 0;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One live, authenticated phone session.
struct ConnectedDevice {
  std::string pubkey;
  std::string addr;
  std::int64_t connected_at = 0;
  DeviceDescription device;

  friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

// Reading (keys exact, unknown keys skipped, repeated keys refused, null as absent for optional
// fields, the array form of the fields in order). `src` says how an over-long array is described.
json::Result<ButtonDef> read_button_def(json::Value v, json::Source src);
json::Result<PopoverRow> read_popover_row(json::Value v, json::Source src);
json::Result<Platform> read_platform(json::Value v, json::Source src);
json::Result<LandscapeOrientation> read_orientation(json::Value v, json::Source src);

// Writing: members in declaration order, absent optional members left out (a button's `icon` is
// written as null instead). Buttons and popover rows are written from the tables they are read by.
void write(json::Writer& w, const ButtonDef& b);
void write(json::Writer& w, const Page& p);
void write(json::Writer& w, const PopoverRow& r);
void write(json::Writer& w, const DeviceInfo& d);
void write(json::Writer& w, const PairedDevice& d);
void write(json::Writer& w, const ConnectedDevice& d);

// The compact JSON text of one record, or of a list of them.
template <class R>
std::string to_json(const R& record) {
  std::string out;
  json::Writer w(out);
  write(w, record);
  return out;
}
template <class R>
std::string to_json(const std::vector<R>& records) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : records) write(w, r);
  w.end_array();
  return out;
}

// Leading and trailing white space (every Unicode white-space character) removed; none when the
// input is none or nothing remains.
std::optional<std::string> trim_to_option(const std::optional<std::string>& s);

// The system clock in whole seconds since the Unix epoch; 0 before the epoch.
std::int64_t unix_now();

}  // namespace phone_link

namespace json::detail {
template <>
struct Reader<phone_link::ButtonDef> {
  static Result<phone_link::ButtonDef> read(Value v, Source src) { return phone_link::read_button_def(v, src); }
};
template <>
struct Reader<phone_link::PopoverRow> {
  static Result<phone_link::PopoverRow> read(Value v, Source src) { return phone_link::read_popover_row(v, src); }
};
template <>
struct Emit<phone_link::PopoverRow> {
  static void write(Writer& w, const phone_link::PopoverRow& r) { phone_link::write(w, r); }
};
template <>
struct Reader<phone_link::Platform> {
  static Result<phone_link::Platform> read(Value v, Source src) { return phone_link::read_platform(v, src); }
};
template <>
struct Reader<phone_link::LandscapeOrientation> {
  static Result<phone_link::LandscapeOrientation> read(Value v, Source src) {
    return phone_link::read_orientation(v, src);
  }
};
}  // namespace json::detail
