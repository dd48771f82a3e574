/*
 * Turns window options, file dialogs, menus, event kinds and log records into text for the window
 * channel and back. Structured values travel as JSON, enum values as names from two tables
 * searched in either direction, and a log record as a plain frame of strings. Each writer has a
 * matching reader, and both must use the same keys, so a change to one needs the same change in
 * the other. Text that is not the expected kind of JSON yields default options or an empty menu.
 */
#include "platform/linux/window/window_messages.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace platform::linux_impl::window_messages {

namespace {

using Json = nlohmann::json;

// The names are what crosses the channel, so both processes must agree on them. The array size is
// fixed: a new kind needs its entry and a larger count.
constexpr std::array<std::pair<WindowEventKind, std::string_view>, 7> kEvents{{
    {WindowEventKind::close_requested, "close_requested"},
    {WindowEventKind::destroyed, "destroyed"},
    {WindowEventKind::focused, "focused"},
    {WindowEventKind::unfocused, "unfocused"},
    {WindowEventKind::resized, "resized"},
    {WindowEventKind::theme_changed, "theme_changed"},
    {WindowEventKind::page_unloading, "page_unloading"},
}};

// One list of the boolean members keeps both directions in step.
template <class F>
void each_flag(F&& f, auto& o) {
  // Writing passes a const object and a callback taking values; reading passes a mutable one and a
  // callback taking references. A flag added here is thus both sent and restored.
  f("center", o.center);
  f("visible", o.visible);
  f("focus", o.focus);
  f("resizable", o.resizable);
  f("minimizable", o.minimizable);
  f("maximizable", o.maximizable);
  f("closable", o.closable);
  f("fullscreen", o.fullscreen);
  f("maximized", o.maximized);
  f("transparent", o.transparent);
  f("always_on_top", o.always_on_top);
  f("always_on_bottom", o.always_on_bottom);
  f("skip_taskbar", o.skip_taskbar);
  f("shadow", o.shadow);
  f("drag_drop", o.drag_drop);
  f("decorations", o.decorations);
  f("external", o.external);
}

// With exceptions turned off, malformed text gives a discarded value, which is neither an object
// nor an array, so the type checks in the callers catch it.
Json parse(std::string_view text) { return Json::parse(text, nullptr, false); }

constexpr std::array<std::pair<MenuEntryKind, std::string_view>, 16> kEntries{{
    {MenuEntryKind::item, "item"},
    {MenuEntryKind::separator, "separator"},
    {MenuEntryKind::about, "about"},
    {MenuEntryKind::services, "services"},
    {MenuEntryKind::hide, "hide"},
    {MenuEntryKind::hide_others, "hide_others"},
    {MenuEntryKind::show_all, "show_all"},
    {MenuEntryKind::quit, "quit"},
    {MenuEntryKind::undo, "undo"},
    {MenuEntryKind::redo, "redo"},
    {MenuEntryKind::cut, "cut"},
    {MenuEntryKind::copy, "copy"},
    {MenuEntryKind::paste, "paste"},
    {MenuEntryKind::select_all, "select_all"},
    {MenuEntryKind::minimize, "minimize"},
    {MenuEntryKind::close_window, "close_window"},
}};

template <class K, std::size_t N>
std::string_view name_of(const std::array<std::pair<K, std::string_view>, N>& table, K kind) {
  for (const auto& [k, n] : table)
    if (k == kind) return n;
  // A kind without an entry gets an empty name, which kind_of in turn finds in no entry.
  return {};
}

template <class K, std::size_t N>
std::optional<K> kind_of(const std::array<std::pair<K, std::string_view>, N>& table, std::string_view name) {
  for (const auto& [k, n] : table)
    if (n == name) return k;
  return std::nullopt;
}

}  // namespace

std::string event_name(WindowEventKind kind) { return std::string(name_of(kEvents, kind)); }

std::optional<WindowEventKind> event_kind(std::string_view name) { return kind_of(kEvents, name); }

std::string options_json(const WindowOptions& o) {
  Json j{{"label", o.label}, {"url", o.url}, {"title", o.title}, {"width", o.width}, {"height", o.height}};
  // Flags sit beside the other members at the top level, so a flag's key must not repeat one of
  // theirs.
  each_flag([&](const char* k, bool v) { j[k] = v; }, o);
  return j.dump();
}

WindowOptions options_from_json(std::string_view json) {
  WindowOptions o;
  Json j = parse(json);
  if (!j.is_object()) return o;
  o.label = j.value("label", "");
  o.url = j.value("url", "");
  o.title = j.value("title", "");
  o.width = j.value("width", 0);
  o.height = j.value("height", 0);
  // The flag's current value serves as the fallback, so a missing key keeps the default from
  // WindowOptions instead of becoming false.
  each_flag([&](const char* k, bool& v) { v = j.value(k, v); }, o);
  return o;
}

std::string dialog_json(const FileDialogOptions& o) {
  Json filters = Json::array();
  for (const auto& f : o.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return Json{{"title", o.title},
              {"default_path", o.default_path},
              {"filters", filters},
              {"directory", o.directory},
              {"multiple", o.multiple}}
      .dump();
}

FileDialogOptions dialog_from_json(std::string_view json) {
  FileDialogOptions o;
  Json j = parse(json);
  if (!j.is_object()) return o;
  o.title = j.value("title", "");
  o.default_path = j.value("default_path", "");
  o.directory = j.value("directory", false);
  o.multiple = j.value("multiple", false);
  // A missing or mistyped list leaves the filters empty, and entries that are not objects are
  // skipped while the others are kept.
  if (j.contains("filters") && j["filters"].is_array())
    for (const auto& f : j["filters"])
      if (f.is_object()) o.filters.push_back({f.value("name", ""), f.value("extensions", std::vector<std::string>{})});
  return o;
}

std::string menu_json(const std::vector<Submenu>& menu) {
  Json out = Json::array();
  for (const auto& sub : menu) {
    Json entries = Json::array();
    for (const auto& e : sub.entries) {
      // Every kind is written with the same four keys, whether or not it uses the id, text and
      // accelerator.
      entries.push_back({{"kind", name_of(kEntries, e.kind)},
                         {"id", e.item.id},
                         {"text", e.item.text},
                         {"accelerator", e.item.accelerator}});
    }
    out.push_back({{"title", sub.title}, {"entries", entries}});
  }
  return out.dump();
}

std::vector<Submenu> menu_from_json(std::string_view json) {
  std::vector<Submenu> out;
  Json j = parse(json);
  if (!j.is_array()) return out;
  for (const auto& s : j) {
    if (!s.is_object()) continue;
    Submenu sub{s.value("title", ""), {}};
    if (s.contains("entries") && s["entries"].is_array())
      for (const auto& e : s["entries"]) {
        if (!e.is_object()) continue;
        // An entry whose kind is unknown here is left out, while the rest of its submenu keeps its
        // order.
        if (auto k = kind_of(kEntries, e.value("kind", "")))
          sub.entries.push_back({*k, {e.value("id", ""), e.value("text", ""), e.value("accelerator", "")}});
      }
    out.push_back(std::move(sub));
  }
  return out;
}

Frame log_frame(vlog::Level level, std::string_view target, std::string_view message,
                std::span<const vlog::Field> fields) {
  // Four fixed strings come first, then a name and a value for each field: a record with two
  // fields makes a frame of 4 + 2 * 2 = 8 strings.
  Frame f{"log", std::to_string(static_cast<int>(level)), std::string(target), std::string(message)};
  for (const auto& field : fields) {
    f.emplace_back(field.name);
    f.push_back(field.value);
  }
  return f;
}

void relay_log_frame(const Frame& f) {
  // An odd size means a name without its value. The level must be a single digit from 0 to 4,
  // which keeps the cast below within that range; a frame that fails a check is dropped without a
  // message. The first string is not looked at, so the caller has to pick out log frames.
  if (f.size() < 4 || f.size() % 2 != 0 || f[1].size() != 1 || f[1][0] < '0' || f[1][0] > '4') return;
  std::vector<vlog::Field> fields;
  // Pairs start after the fixed strings: in a frame of 8 they are at 4 and 5, then 6 and 7.
  for (std::size_t i = 4; i + 1 < f.size(); i += 2) fields.push_back({f[i], f[i + 1]});
  vlog::write_list(static_cast<vlog::Level>(f[1][0] - '0'), f[2], f[3], fields);
}

}  // namespace platform::linux_impl::window_messages
