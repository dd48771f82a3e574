/*
 * Reads GNOME's input sources through GSettings and works out which group of a keymap the user
 * types in. read_input_sources takes a snapshot, and the functions after it work on that snapshot,
 * so the caller decides how fresh it is. active_layout compiles the run of sources that should be
 * in the keymap and compares layout names, since a keymap carries names and not source ids. The
 * settings object and the compiled names are kept for the life of the process.
 */
#include "platform/linux/input/input_sources.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace platform::linux_impl {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.input-sources";
// Keymaps hold four layouts for X clients' sake; the Shell keeps the last for the UI language's.
constexpr std::size_t kSourcesPerKeymap = 3;

std::vector<InputSource> sources_of(GSettings* settings, const char* key) {
  std::vector<InputSource> out;
  GVariant* v = g_settings_get_value(settings, key);
  GVariantIter it;
  g_variant_iter_init(&it, v);
  // The & in the format below borrows the strings from v, so they are copied into out before v is
  // released.
  const char* type = nullptr;
  const char* id = nullptr;
  while (g_variant_iter_next(&it, "(&s&s)", &type, &id)) out.push_back({type, id});
  g_variant_unref(v);
  return out;
}

GSettings* settings() {
  static GSettings* s = []() -> GSettings* {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    // g_settings_new would end the process over a missing schema, so it is looked up first. A null
    // result stays in the static too: later calls do not look again.
    GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, kSchema, TRUE) : nullptr;
    if (!schema) return nullptr;
    GSettings* made = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return made;
  }();
  return s;
}

// "de+nodeadkeys" is layout de, variant nodeadkeys.
std::pair<std::string, std::string> layout_and_variant(const std::string& id) {
  auto plus = id.find('+');
  if (plus == std::string::npos) return {id, ""};
  return {id.substr(0, plus), id.substr(plus + 1)};
}

// XKB's names of the layouts a keymap of these sources has; compiled once for each list.
std::optional<std::vector<std::string>> names_of(const std::vector<std::string>& ids, const std::string& options) {
  static std::mutex m;
  static std::map<std::string, std::optional<std::vector<std::string>>> known;
  std::string layouts, variants;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto [l, v] = layout_and_variant(ids[i]);
    layouts += (i ? "," : "") + l;
    // An empty variant still gets its comma, because XKB pairs the two lists by position: us and
    // de+nodeadkeys give "us,de" and ",nodeadkeys".
    variants += (i ? "," : "") + v;
  }
  std::string key = layouts + ":" + variants + ":" + options;
  std::lock_guard l(m);
  if (auto it = known.find(key); it != known.end()) return it->second;
  auto map = KeyLayout::from_names(layouts, variants, options);
  std::optional<std::vector<std::string>> names;
  if (map) names = map->layout_names();
  // A list that does not compile is stored as nullopt and not tried again.
  return known[key] = names;
}

}  // namespace

InputSources read_input_sources() {
  InputSources out;
  GSettings* s = settings();
  if (!s) return out;
  out.sources = sources_of(s, "sources");
  out.recent = sources_of(s, "mru-sources");
  gchar** options = g_settings_get_strv(s, "xkb-options");
  for (gchar** o = options; o && *o; ++o) out.options += (out.options.empty() ? "" : ",") + std::string(*o);
  g_strfreev(options);
  return out;
}

std::optional<InputSource> current_source(const InputSources& s) {
  for (const InputSource& r : s.recent)
    if (std::find(s.sources.begin(), s.sources.end(), r) != s.sources.end()) return r;
  if (s.sources.empty()) return std::nullopt;
  return s.sources.front();
}

std::optional<std::uint32_t> active_layout(const KeyLayout& keymap, const InputSources& s) {
  if (keymap.layouts() == 1) return 0;
  auto current = current_source(s);
  if (!current || current->type != "xkb") return std::nullopt;
  // The Shell's list: each layout once, in the sources' order; an input method's layout is its own.
  std::vector<std::string> ids;
  for (const InputSource& src : s.sources) {
    // One input method among the sources is enough to give up, even when the current source is a
    // plain layout.
    if (src.type != "xkb") return std::nullopt;
    if (std::find(ids.begin(), ids.end(), src.id) == ids.end()) ids.push_back(src.id);
  }
  auto at = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), current->id) - ids.begin());
  // With five layouts and the current one at index 4, first is 3, the chunk holds indices 3 and 4,
  // and the group returned is 1.
  std::size_t first = at - at % kSourcesPerKeymap;
  std::vector<std::string> chunk(
      ids.begin() + static_cast<std::ptrdiff_t>(first),
      ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kSourcesPerKeymap)));
  auto want = names_of(chunk, s.options);
  std::vector<std::string> have = keymap.layout_names();
  // A chunk of two matches a keymap of two or three layouts; the extra one may have any name.
  if (!want || have.size() < want->size() || have.size() > want->size() + 1 ||
      !std::equal(want->begin(), want->end(), have.begin()))
    return std::nullopt;
  return static_cast<std::uint32_t>(at - first);
}

util::Result<KeyLayout> current_source_layout(const InputSources& s) {
  auto current = current_source(s);
  if (!current || current->type != "xkb") return KeyLayout::from_names("");
  // The id names one layout, so active_layout answers 0 for this keymap without looking at the
  // sources.
  auto [layout, variant] = layout_and_variant(current->id);
  return KeyLayout::from_names(layout, variant, s.options);
}

}  // namespace platform::linux_impl
