/*
 * Turns the phone link's records into JSON and some of them back. Buttons and popover rows go
 * through one member table each, used for both reading and writing; pages and device records are
 * written member by member. Platform and orientation are read by a shared enumeration reader that
 * matches names against a small array. The writers append to the caller's json::Writer, and the
 * readers return either the value or a json::Error.
 */
#include "link/records.hpp"

#include <chrono>

#include "util/utf8.hpp"

namespace phone_link {

using json::Need;
using json::Source;
using json::Value;

std::string_view platform_text(Platform p) { return p == Platform::ios ? "ios" : "android"; }
std::string_view orientation_text(LandscapeOrientation o) { return o == LandscapeOrientation::left ? "left" : "right"; }

// Matches the exact lower-case names only: "iOS" gives none. Unlike read_platform, it reports no
// error for an unknown name.
std::optional<Platform> platform_from_text(std::string_view s) {
  if (s == "ios") return Platform::ios;
  if (s == "android") return Platform::android;
  return std::nullopt;
}

namespace {

// A unit enumeration: its name as a string, or a one-member object {"name": null}.
template <class E, std::size_t N>
json::Result<E> read_unit_enum(Value v, const std::array<std::string_view, N>& names, Source src) {
  std::string_view name;
  // Stays empty for the string form, which has no payload to check.
  std::optional<Value> payload;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object()) {
    // With exactly one member, the callback below runs once, so the name and the payload belong
    // together.
    if (v.size() != 1) return json::Error::plain("invalid value: map, expected map with a single key");
    v.for_each_member([&](std::string_view k, Value x) {
      name = k;
      payload = x;
    });
  } else {
    return json::invalid_type(v, "string or map");
  }
  // N marks "not found", as the valid positions are 0 to N - 1.
  std::size_t index = N;
  for (std::size_t k = 0; k < N; ++k)
    if (names[k] == name) index = k;
  if (index == N) return json::unknown_variant(name, names);
  if (payload) {
    // A message also takes an empty object for the unit value.
    bool unit = payload->is_null() || (src == Source::message && payload->is_object() && payload->size() == 0);
    // {"ios": null} passes from either kind of source, {"ios": {}} only from a message, and
    // {"ios": 1} is an error.
    if (!unit) return json::invalid_type(*payload, "unit");
  }
  // The position in `names` becomes the enumerator's value, so each array must list its names in
  // the order of those values.
  return static_cast<E>(index);
}

// Must spell the names as platform_text does, or a platform written here could not be read back.
constexpr std::array<std::string_view, 2> kPlatforms{"ios", "android"};
constexpr std::array<std::string_view, 2> kSides{"left", "right"};

// Reading and writing share this table, so a changed key changes both directions at once.
constexpr json::Shape<PopoverRow, 7> kPopoverRow{
    "struct PopoverRow",
    {{
        {"label", Need::required, &json::member<&PopoverRow::label>},
        {"value", Need::required, &json::member<&PopoverRow::value>},
        {"type", Need::optional, &json::member<&PopoverRow::type>},
        {"badge", Need::optional, &json::member<&PopoverRow::badge>},
        {"ratio", Need::optional, &json::member<&PopoverRow::ratio>},
        {"rightLabel", Need::optional, &json::member<&PopoverRow::right_label>},
        {"color", Need::optional, &json::member<&PopoverRow::color>},
    }}};

constexpr json::Shape<ButtonDef, 13> kButtonDef{
    "struct ButtonDef",
    {{
        {"id", Need::required, &json::member<&ButtonDef::id>},
        {"pageId", Need::optional, &json::member<&ButtonDef::page_id>},
        {"position", Need::required, &json::member<&ButtonDef::position>},
        {"label", Need::required, &json::member<&ButtonDef::label>},
        {"subLabel", Need::optional, &json::member<&ButtonDef::sub_label>},
        {"icon", Need::optional, &json::member<&ButtonDef::icon, json::Absent::null>},
        {"toggleIcon", Need::optional, &json::member<&ButtonDef::toggle_icon>},
        {"actionType", Need::required, &json::member<&ButtonDef::action_type>},
        {"actionValue", Need::required, &json::member<&ButtonDef::action_value>},
        {"showLabel", Need::trailing, &json::member<&ButtonDef::show_label>},
        {"categoryKey", Need::trailing, &json::member<&ButtonDef::category_key>},
        {"missingPlugin", Need::trailing, &json::member<&ButtonDef::missing_plugin>},
        {"popoverRows", Need::trailing, &json::member<&ButtonDef::popover_rows>},
    }}};

// Adds members to an object the caller has already begun and will end, so they sit beside the
// caller's own keys and not in a nested object. The orientation and platform keys are left out
// when unset.
void write_description(json::Writer& w, const DeviceDescription& d) {
  w.member("screenWidth", d.screen_width);
  w.member("screenHeight", d.screen_height);
  w.member("safeAreaTop", d.safe_area_top);
  w.member("safeAreaRight", d.safe_area_right);
  w.member("safeAreaBottom", d.safe_area_bottom);
  w.member("safeAreaLeft", d.safe_area_left);
  if (d.landscape_orientation) w.member("landscapeOrientation", orientation_text(*d.landscape_orientation));
  if (d.platform) w.member("platform", platform_text(*d.platform));
  w.member("modelName", d.model_name);
  w.member("osVersion", d.os_version);
}

}  // namespace

json::Result<ButtonDef> read_button_def(Value v, Source src) { return json::read_record(v, kButtonDef, src); }
json::Result<PopoverRow> read_popover_row(Value v, Source src) { return json::read_record(v, kPopoverRow, src); }
json::Result<Platform> read_platform(Value v, Source src) { return read_unit_enum<Platform>(v, kPlatforms, src); }
json::Result<LandscapeOrientation> read_orientation(Value v, Source src) {
  return read_unit_enum<LandscapeOrientation>(v, kSides, src);
}

void write(json::Writer& w, const PopoverRow& r) { json::write_record<kPopoverRow>(w, r); }
void write(json::Writer& w, const ButtonDef& b) { json::write_record<kButtonDef>(w, b); }

void write(json::Writer& w, const Page& p) {
  w.begin_object();
  w.member("id", p.id);
  w.member("name", p.name);
  w.member("position", p.position);
  w.end_object();
}

void write(json::Writer& w, const DeviceInfo& d) {
  w.begin_object();
  w.member("deviceName", d.device_name);
  w.member("addr", d.addr);
  write_description(w, d.device);
  // The key appears only for a count above zero, so a reader must take its absence as none.
  if (d.also_requested > 0) w.member("alsoRequested", static_cast<std::int64_t>(d.also_requested));
  w.end_object();
}

void write(json::Writer& w, const PairedDevice& d) {
  w.begin_object();
  w.member("pubkey", d.pubkey);
  w.member("name", d.name);
  w.member("pairedAt", d.paired_at);
  // Goes to the writer as stored, not through platform_text, and without the check for an unset
  // value that write_description makes.
  w.member("platform", d.platform);
  w.member("modelName", d.model_name);
  w.member("osVersion", d.os_version);
  w.member("lastDisconnectedAt", d.last_disconnected_at);
  w.end_object();
}

void write(json::Writer& w, const ConnectedDevice& d) {
  w.begin_object();
  w.member("pubkey", d.pubkey);
  w.member("addr", d.addr);
  w.member("connectedAt", d.connected_at);
  write_description(w, d.device);
  w.end_object();
}

// Takes over the screen size, safe area and orientation only; platform, model name and OS version
// keep their earlier values. An orientation unset in `newer` clears the one held here.
void DeviceDescription::update_screen(const DeviceDescription& newer) {
  screen_width = newer.screen_width;
  screen_height = newer.screen_height;
  safe_area_top = newer.safe_area_top;
  safe_area_right = newer.safe_area_right;
  safe_area_bottom = newer.safe_area_bottom;
  safe_area_left = newer.safe_area_left;
  landscape_orientation = newer.landscape_orientation;
}

// Absent, empty and all-blank text all become none, so callers have a single case for "no value";
// " Pixel " becomes "Pixel". The trimmed view points into `s`, hence the copy on return.
std::optional<std::string> trim_to_option(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = util::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Whole seconds since the Unix epoch. A system clock set before 1970 gives 0, so the result is
// never negative.
std::int64_t unix_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace phone_link
