// Schema creation and the ordered, guarded migration steps. The schema carries no version: each
// step looks at the stored CREATE text, the column list or a settings flag before it acts, so a
// start may be repeated after any failure and takes the file forward from where it stands.
#include <string>
#include <vector>

#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/pool.hpp"
#include "storage/settings.hpp"

namespace storage::sync {
namespace {

Result<void> run(const Pool& pool, std::string_view sql) {
  return pool.with_connection([&](sql::Connection& c) { c.execute(sql); });
}

Result<std::optional<std::string>> fetch_text(const Pool& pool, std::string_view sql) {
  return pool.with_connection([&](sql::Connection& c) { return c.query_text(sql); });
}

Result<std::vector<std::string>> fetch_texts(const Pool& pool, std::string_view sql) {
  return pool.with_connection([&](sql::Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    while (st.step()) out.push_back(st.column_text(0).value_or(""));
    return out;
  });
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

#define TRY(expr)                                 \
  do {                                            \
    if (auto r_ = (expr); !r_) return r_.error(); \
  } while (0)

constexpr std::string_view kButtonsSql = "SELECT sql FROM sqlite_master WHERE type='table' AND name='buttons'";

Result<void> migrate_devices(const Pool& pool) {
  TRY(run(pool,
          "CREATE TABLE IF NOT EXISTS devices ( pubkey TEXT PRIMARY KEY, name TEXT NOT NULL, paired_at "
          "INTEGER NOT NULL )"));
  auto sql = fetch_text(pool, "SELECT sql FROM sqlite_master WHERE type='table' AND name='devices'");
  if (!sql) return sql.error();
  if (!*sql) return {};
  const std::string& s = **sql;  // read once, before any ALTER
  if (!contains(s, "platform")) TRY(run(pool, "ALTER TABLE devices ADD COLUMN platform TEXT"));
  if (!contains(s, "noise_pubkey")) TRY(run(pool, "ALTER TABLE devices ADD COLUMN noise_pubkey TEXT"));
  if (!contains(s, "model_name")) TRY(run(pool, "ALTER TABLE devices ADD COLUMN model_name TEXT"));
  if (!contains(s, "os_version")) TRY(run(pool, "ALTER TABLE devices ADD COLUMN os_version TEXT"));
  if (contains(s, "last_connected_at")) TRY(run(pool, "ALTER TABLE devices DROP COLUMN last_connected_at"));
  if (!contains(s, "last_disconnected_at")) {
    TRY(run(pool, "ALTER TABLE devices ADD COLUMN last_disconnected_at INTEGER"));
  }
  return {};
}

// Buttons from before layouts move, in one transaction, to the layout of the stored grid size.
Result<void> rebuild_with_layout_key(const Pool& pool) {
  auto sql = fetch_text(pool, kButtonsSql);
  if (!sql) return sql.error();
  if (!*sql || contains(**sql, "layout_key")) return {};
  auto cols = sync::get_setting_u32(pool, keys::kGridCols);
  if (!cols) return cols.error();
  auto rows = sync::get_setting_u32(pool, keys::kGridRows);
  if (!rows) return rows.error();
  // Clamped like every other reader of the grid size, so the moved buttons land in a layout the
  // program can show.
  std::string key =
      layout_key({clamp_grid(cols->value_or(kDefaultGridCols)), clamp_grid(rows->value_or(kDefaultGridRows))});
  return pool.with_connection([&](sql::Connection& c) {
    sql::Transaction tx(c);
    c.execute("ALTER TABLE buttons RENAME TO buttons_legacy_v2");
    c.execute(
        "CREATE TABLE buttons ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL DEFAULT '', position INTEGER "
        "NOT NULL, label TEXT NOT NULL, icon TEXT, action_type TEXT NOT NULL, action_value TEXT NOT NULL, "
        "UNIQUE(layout_key, position) )");
    c.execute(
        "INSERT INTO buttons (id, layout_key, position, label, icon, action_type, action_value) SELECT id, ?, "
        "position, label, icon, action_type, action_value FROM buttons_legacy_v2",
        key);
    c.execute("DROP TABLE buttons_legacy_v2");
    tx.commit();
  });
}

Result<void> add_show_label(const Pool& pool) {
  auto col = fetch_text(pool, "SELECT name FROM pragma_table_info('buttons') WHERE name = 'show_label'");
  if (!col) return col.error();
  if (*col) return {};
  TRY(run(pool, "ALTER TABLE buttons ADD COLUMN show_label INTEGER NOT NULL DEFAULT 0"));
  return run(pool, "UPDATE buttons SET show_label = 1 WHERE action_type = 'obs' AND action_value LIKE 'scene:%'");
}

// Buttons get pages. The whole step runs in one transaction and is recognised as done only by the
// final form of `buttons` (its foreign key to `pages`), so a start that stopped part-way, in this
// version or an older one, is completed at the next start.
Result<void> rebuild_with_pages(const Pool& pool) {
  auto sql = fetch_text(pool, kButtonsSql);
  if (!sql) return sql.error();
  if (*sql && contains(**sql, "REFERENCES pages")) return {};
  return pool.with_connection([&](sql::Connection& c) {
    sql::Transaction tx(c);
    std::vector<std::string> layouts;
    {
      auto st = c.prepare("SELECT DISTINCT layout_key FROM buttons");
      while (st.step()) layouts.push_back(st.column_text(0).value_or(""));
    }
    for (const auto& key : layouts) {
      c.execute("INSERT OR IGNORE INTO pages (id, layout_key, name, position) VALUES (?, ?, '1', 0)",
                first_page_id(key), key);
    }
    bool has_page_id = c.query_text("SELECT name FROM pragma_table_info('buttons') WHERE name = 'page_id'").has_value();
    if (!has_page_id) {
      c.execute("ALTER TABLE buttons ADD COLUMN page_id TEXT");
      c.execute("UPDATE buttons SET page_id = 'default-' || layout_key WHERE page_id IS NULL");
    } else {
      // Left by an interrupted start: rows may still lack a page, or name one that does not exist.
      c.execute(
          "UPDATE buttons SET page_id = 'default-' || layout_key WHERE page_id IS NULL OR page_id NOT IN "
          "(SELECT id FROM pages)");
    }
    c.execute("ALTER TABLE buttons RENAME TO buttons_legacy_v3");
    c.execute(
        "CREATE TABLE buttons ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL DEFAULT '', page_id TEXT NOT "
        "NULL, position INTEGER NOT NULL, label TEXT NOT NULL, icon TEXT, action_type TEXT NOT NULL, "
        "action_value TEXT NOT NULL, show_label INTEGER NOT NULL DEFAULT 0, UNIQUE(layout_key, page_id, "
        "position), FOREIGN KEY(page_id) REFERENCES pages(id) ON DELETE CASCADE )");
    // Columns that a half-done older start may already have added come along too.
    std::string extra;
    for (const char* col : {"sub_label", "toggle_icon"}) {
      if (c.query_text("SELECT name FROM pragma_table_info('buttons_legacy_v3') WHERE name = ?", col)) {
        c.execute(std::string("ALTER TABLE buttons ADD COLUMN ") + col + " TEXT");
        extra += std::string(", ") + col;
      }
    }
    c.execute(
        "INSERT INTO buttons (id, layout_key, page_id, position, label, icon, action_type, action_value, "
        "show_label" +
        extra +
        ") SELECT id, layout_key, page_id, position, label, icon, action_type, "
        "action_value, show_label" +
        extra + " FROM buttons_legacy_v3");
    c.execute("DROP TABLE buttons_legacy_v3");
    tx.commit();
  });
}

Result<void> add_text_column(const Pool& pool, std::string_view column) {
  auto col =
      fetch_text(pool, "SELECT name FROM pragma_table_info('buttons') WHERE name = '" + std::string(column) + "'");
  if (!col) return col.error();
  if (*col) return {};
  return run(pool, "ALTER TABLE buttons ADD COLUMN " + std::string(column) + " TEXT");
}

constexpr std::string_view kOldPresetIds = "( 'preset-0', 'preset-1', 'preset-2', 'preset-3', 'preset-4', 'preset-5' )";

// The presets of the first version were kept in "3x3"; they belong to the default grid "2x3".
Result<void> move_old_presets(const Pool& pool) {
  auto in_2x3 = pool.with_connection(
      [](sql::Connection& c) { return c.query_int64("SELECT COUNT(*) FROM buttons WHERE layout_key = ?", "2x3"); });
  if (!in_2x3) return in_2x3.error();
  if (*in_2x3 >= 1) return {};
  auto old = pool.with_connection([](sql::Connection& c) {
    return c.query_int64("SELECT COUNT(*) FROM buttons WHERE layout_key = ? AND id IN " + std::string(kOldPresetIds),
                         "3x3");
  });
  if (!old) return old.error();
  if (*old == 0) return {};
  // The moved rows go to the first page of "2x3", so that a button's page is of its own layout.
  auto page = sync::ensure_first_page(pool, "2x3");
  if (!page) return page.error();
  TRY(pool.with_connection([&](sql::Connection& c) {
    c.execute(
        "UPDATE buttons SET layout_key = ?, page_id = ? WHERE layout_key = ? AND id IN " + std::string(kOldPresetIds),
        "2x3", *page, "3x3");
  }));
  TRY(sync::set_setting(pool, keys::kPresetsSeededV2, "true"));
  return sync::set_setting(pool, preset_flag_key("3x3"), "true");
}

Result<void> mark_seeded_layouts(const Pool& pool) {
  auto v2 = sync::get_setting(pool, keys::kPresetsSeededV2);
  if (!v2) return v2.error();
  if (*v2 && **v2 == "true") TRY(sync::set_setting(pool, preset_flag_key("2x3"), "true"));
  auto layouts = fetch_texts(pool, "SELECT DISTINCT layout_key FROM buttons WHERE layout_key != ''");
  if (!layouts) return layouts.error();
  for (const auto& key : *layouts) TRY(sync::set_setting(pool, preset_flag_key(key), "true"));
  return {};
}

Result<void> wipe_devices_once(const Pool& pool) {
  auto flag = sync::get_setting(pool, keys::kDevicesWipedForNoiseV1);
  if (!flag) return flag.error();
  if (*flag && **flag == "true") return {};
  TRY(run(pool, "DELETE FROM devices"));
  return sync::set_setting(pool, keys::kDevicesWipedForNoiseV1, "true");
}

}  // namespace

Result<void> init_database(const Pool& pool) {
  TRY(migrate_devices(pool));
  TRY(run(pool,
          "CREATE TABLE IF NOT EXISTS buttons ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL DEFAULT '', "
          "position INTEGER NOT NULL, label TEXT NOT NULL, icon TEXT, action_type TEXT NOT NULL, action_value "
          "TEXT NOT NULL, show_label INTEGER NOT NULL DEFAULT 0, UNIQUE(layout_key, position) )"));
  TRY(run(pool, "CREATE TABLE IF NOT EXISTS settings ( key TEXT PRIMARY KEY, value TEXT NOT NULL )"));
  TRY(rebuild_with_layout_key(pool));
  TRY(run(pool,
          "UPDATE buttons SET action_type = 'url' WHERE action_type = 'launch' AND action_value LIKE '%://%' "
          "AND action_value NOT LIKE '%.app'"));
  TRY(add_show_label(pool));
  TRY(run(pool,
          "CREATE TABLE IF NOT EXISTS pages ( id TEXT PRIMARY KEY, layout_key TEXT NOT NULL, name TEXT NOT "
          "NULL, position INTEGER NOT NULL, UNIQUE(layout_key, position) )"));
  TRY(run(pool, "CREATE INDEX IF NOT EXISTS idx_pages_layout ON pages(layout_key)"));
  TRY(rebuild_with_pages(pool));
  TRY(add_text_column(pool, "sub_label"));
  TRY(add_text_column(pool, "toggle_icon"));
  TRY(move_old_presets(pool));
  TRY(mark_seeded_layouts(pool));
  return wipe_devices_once(pool);
}

}  // namespace storage::sync
