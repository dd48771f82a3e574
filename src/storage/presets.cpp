/*
 * Fills a new layout with its starter buttons, once. seed_default_presets makes sure a first page
 * exists, then consults a settings flag and the page's button count; only an unflagged layout with
 * an empty first page gets presets. The buttons, the second page and the flag are written in one
 * transaction, so a failure leaves the flag unset and the next call tries again.
 */
#include "storage/presets.hpp"

#include <algorithm>

#include "base/i18n.hpp"
#include "platform/paths.hpp"
#include "storage/identity.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/settings.hpp"
#include "util/encoding.hpp"

namespace storage {
namespace {

struct PresetRow {
  std::string_view label_key;
  std::string_view icon;
  std::string_view action_type;
  std::string_view action_value;  // empty: the user's home folder
};

// The file-manager preset opens the home folder with the desktop's opener.
constexpr PresetRow kPresets[] = {
    {"presets.playPause", "phosphor:PlayPause", "media", "play"},
    {"presets.fileExplorer", "phosphor:FolderOpen", "launch", ""},
    {"presets.previousTrack", "phosphor:SkipBack", "media", "prev"},
    {"presets.nextTrack", "phosphor:SkipForward", "media", "next"},
};

}  // namespace

std::string preset_id(std::string_view layout_key, int position) {
  return "preset-" + std::string(layout_key) + "-" + std::to_string(position);
}

// The order of kPresets decides each position and, through preset_id, each stored id. Labels are
// translated here, so seeded rows keep the language of that moment.
std::vector<ButtonDef> default_presets() {
  std::vector<ButtonDef> out;
  int pos = 0;
  for (const auto& p : kPresets) {
    ButtonDef b;
    b.position = pos++;
    b.label = i18n::t(p.label_key);
    b.icon = std::string(p.icon);
    b.action_type = std::string(p.action_type);
    b.action_value = p.action_value.empty() ? platform::paths::home_dir().string() : std::string(p.action_value);
    out.push_back(std::move(b));
  }
  return out;
}

namespace sync {

Result<void> seed_default_presets(const Pool& pool, std::string_view layout_key) {
  auto dims = split_dimensions(layout_key);
  if (!dims) return {};
  // Comes before the flag check, so a layout already seeded still gets a page when it has none.
  auto first = sync::ensure_first_page(pool, layout_key);
  if (!first) return first.error();
  const std::string flag_key = preset_flag_key(layout_key);
  auto flag = sync::get_setting(pool, flag_key);
  if (!flag) return flag.error();
  if (*flag && **flag == "true") return {};

  auto count = pool.with_connection([&](sql::Connection& c) {
    return c.query_int64("SELECT COUNT(*) FROM buttons WHERE layout_key = ? AND page_id = ?", layout_key, *first);
  });
  if (!count) return count.error();
  // Existing buttons stay as they are; the flag keeps presets from appearing later if that page is
  // emptied.
  if (*count > 0) return sync::set_setting(pool, flag_key, "true");

  // Widened to 64 bits before multiplying, so the product does not wrap in a narrower type. A 3 x
  // 1 layout has 3 cells and gets positions 0 to 2; 8 x 4 has 32, capped at 4.
  std::uint64_t cells = std::uint64_t{dims->first} * dims->second;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cells, 4));
  auto presets = default_presets();
  presets.resize(n);
  const std::string second_page = util::new_uuid_v4();

  // Two seedings of one new layout may both get here; the database serialises their transactions
  // and the second one adds nothing (ids and the page position are taken) but the flag again.
  return pool.with_connection([&](sql::Connection& c) {
    sql::Transaction tx(c);
    for (const auto& b : presets) {
      c.execute(
          "INSERT OR IGNORE INTO buttons (id, layout_key, page_id, position, label, icon, action_type, "
          "action_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          preset_id(layout_key, b.position), layout_key, *first, static_cast<std::int64_t>(b.position), b.label, b.icon,
          b.action_type, b.action_value);
    }
    // Positions count from 0, so 1 is the second page; if one is already there it is kept and
    // second_page goes unused.
    if (!c.query_text("SELECT id FROM pages WHERE layout_key = ? AND position = 1", layout_key)) {
      c.execute("INSERT INTO pages (id, layout_key, name, position) VALUES (?, ?, '2', 1)", second_page, layout_key);
    }
    c.execute(
        "INSERT INTO settings (key, value) VALUES (?, ?)\n"
        "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        flag_key, "true");
    tx.commit();
  });
}

}  // namespace sync
}  // namespace storage
