#include "storage/pages.hpp"

#include <limits>

#include "storage/presets.hpp"

namespace storage {
namespace {

std::string required_text(const sql::Statement& row, std::string_view name) {
  int i = row.column_index(name);
  if (i < 0) throw sql::Error("no column found for name: " + std::string(name));
  if (row.column_type(i) != sql::Type::Text) throw sql::Error("column " + std::string(name) + " is not text");
  return *row.column_text(i);
}

// Absent when the column is missing from the result or does not hold text.
std::optional<std::string> lenient_text(const sql::Statement& row, std::string_view name) {
  int i = row.column_index(name);
  if (i < 0 || row.column_type(i) != sql::Type::Text) return std::nullopt;
  return row.column_text(i);
}

std::int32_t required_i32(const sql::Statement& row, std::string_view name) {
  int i = row.column_index(name);
  if (i < 0) throw sql::Error("no column found for name: " + std::string(name));
  if (row.column_type(i) != sql::Type::Integer) throw sql::Error("column " + std::string(name) + " is not an integer");
  auto v = row.column_int64(i);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    throw sql::Error("column " + std::string(name) + " is out of range for a 32-bit integer");
  }
  return static_cast<std::int32_t>(v);
}

template <class F>
Result<std::vector<ButtonDef>> query_buttons(const Pool& pool, F&& bind_and_prepare) {
  return pool.with_connection([&](sql::Connection& c) {
    auto st = bind_and_prepare(c);
    std::vector<ButtonDef> out;
    while (st.step()) out.push_back(button_from_row(st));
    return out;
  });
}

}  // namespace

std::string first_page_id(std::string_view layout_key) { return "default-" + std::string(layout_key); }

ButtonDef button_from_row(const sql::Statement& row) {
  ButtonDef b;
  b.id = required_text(row, "id");
  b.page_id = lenient_text(row, "page_id");
  b.position = required_i32(row, "position");
  b.label = required_text(row, "label");
  b.sub_label = lenient_text(row, "sub_label");
  if (int i = row.column_index("icon"); i >= 0 && row.column_type(i) != sql::Type::Null) {
    b.icon = required_text(row, "icon");
  }
  b.toggle_icon = lenient_text(row, "toggle_icon");
  b.action_type = required_text(row, "action_type");
  b.action_value = required_text(row, "action_value");
  int s = row.column_index("show_label");
  b.show_label = s >= 0 && row.column_type(s) == sql::Type::Integer && row.column_int64(s) != 0;
  return b;
}

Page page_from_row(const sql::Statement& row) {
  return Page{required_text(row, "id"), required_text(row, "name"), required_i32(row, "position")};
}

namespace sync {

Result<std::string> ensure_first_page(const Pool& pool, std::string_view layout_key) {
  constexpr std::string_view kFirst = "SELECT id FROM pages WHERE layout_key = ? ORDER BY position ASC LIMIT 1";
  return pool.with_connection([&](sql::Connection& c) -> Result<std::string> {
    if (auto id = c.query_text(kFirst, layout_key)) return *id;
    // Another caller may create the page at the same moment: ignore the clash and read again.
    c.execute("INSERT OR IGNORE INTO pages (id, layout_key, name, position) VALUES (?, ?, '1', 0)",
              first_page_id(layout_key), layout_key);
    if (auto id = c.query_text(kFirst, layout_key)) return *id;
    return StorageError::other("page " + first_page_id(layout_key) + " could not be created");
  });
}

Result<std::vector<Page>> list_pages_for_layout(const Pool& pool, std::string_view layout_key) {
  if (auto r = sync::ensure_first_page(pool, layout_key); !r) return r.error();
  return pool.with_connection([&](sql::Connection& c) {
    auto st = c.prepare("SELECT id, name, position FROM pages WHERE layout_key = ? ORDER BY position ASC");
    st.bind(1, layout_key);
    std::vector<Page> out;
    while (st.step()) out.push_back(page_from_row(st));
    return out;
  });
}

Result<std::vector<ButtonDef>> list_buttons_for_layout(const Pool& pool, std::string_view layout_key,
                                                       const std::optional<std::string>& page_id) {
  if (auto r = sync::seed_default_presets(pool, layout_key); !r) return r.error();
  return query_buttons(pool, [&](sql::Connection& c) {
    if (!page_id) {
      auto st = c.prepare(
          "SELECT id, page_id, position, label, sub_label, icon, toggle_icon, action_type, action_value, show_label "
          "FROM buttons WHERE layout_key = ? ORDER BY page_id ASC, position ASC");
      st.bind(1, layout_key);
      return st;
    }
    auto st = c.prepare(
        "SELECT id, page_id, position, label, sub_label, icon, toggle_icon, action_type, action_value, show_label "
        "FROM buttons WHERE layout_key = ? AND page_id = ? ORDER BY position ASC");
    st.bind_all(layout_key, *page_id);
    return st;
  });
}

Result<std::optional<ButtonDef>> get_button(const Pool& pool, std::string_view id) {
  return pool.with_connection([&](sql::Connection& c) -> std::optional<ButtonDef> {
    auto st = c.prepare(
        "SELECT id, page_id, position, label, icon, toggle_icon, action_type, action_value, show_label "
        "FROM buttons WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return button_from_row(st);
  });
}

Result<void> upsert_button_row(const Pool& pool, std::string_view layout_key, const ButtonDef& b) {
  if (!b.page_id) return StorageError::other("button.page_id is required");
  return pool.with_connection([&](sql::Connection& c) -> Result<void> {
    if (!c.query_text("SELECT 1 FROM pages WHERE id = ? AND layout_key = ?", *b.page_id, layout_key)) {
      return StorageError::other("page " + *b.page_id + " not found");
    }
    c.execute(
        "INSERT INTO buttons (id, layout_key, page_id, position, label, sub_label, icon, toggle_icon, action_type, "
        "action_value, show_label) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "layout_key = excluded.layout_key, page_id = excluded.page_id, position = excluded.position, label = "
        "excluded.label, sub_label = excluded.sub_label, icon = excluded.icon, toggle_icon = excluded.toggle_icon, "
        "action_type = excluded.action_type, action_value = excluded.action_value, show_label = excluded.show_label",
        b.id, layout_key, *b.page_id, static_cast<std::int64_t>(b.position), b.label, b.sub_label, b.icon,
        b.toggle_icon, b.action_type, b.action_value, b.show_label);
    return {};
  });
}

Result<void> delete_button_by_id(const Pool& pool, std::string_view id) {
  return pool.with_connection([&](sql::Connection& c) { c.execute("DELETE FROM buttons WHERE id = ?", id); });
}

Result<std::vector<ButtonDef>> find_buttons_by_action(const Pool& pool, std::string_view layout_key,
                                                      std::string_view action_type, std::string_view action_value) {
  return query_buttons(pool, [&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT id, page_id, position, label, sub_label, icon, toggle_icon, action_type, action_value, show_label "
        "FROM buttons WHERE layout_key = ? AND action_type = ? AND action_value = ? ORDER BY page_id ASC, "
        "position ASC");
    st.bind_all(layout_key, action_type, action_value);
    return st;
  });
}

Result<void> set_labels_by_type(const Pool& pool, std::string_view layout_key, std::string_view action_type,
                                const std::optional<std::string>& label, const std::optional<std::string>& sub_label) {
  if (label) {
    auto r = pool.with_connection([&](sql::Connection& c) {
      c.execute("UPDATE buttons SET label = ? WHERE layout_key = ? AND action_type = ?", *label, layout_key,
                action_type);
    });
    if (!r) return r;
  }
  if (sub_label) {
    return pool.with_connection([&](sql::Connection& c) {
      c.execute("UPDATE buttons SET sub_label = ? WHERE layout_key = ? AND action_type = ?", *sub_label, layout_key,
                action_type);
    });
  }
  return {};
}

Result<void> set_icons_by_action(const Pool& pool, std::string_view layout_key, std::string_view action_type,
                                 const std::optional<std::string>& icon, const std::optional<std::string>& toggle_icon,
                                 const std::optional<std::string>& action_value) {
  return pool.with_connection([&](sql::Connection& c) {
    if (action_value) {
      c.execute(
          "UPDATE buttons SET icon = ?1, toggle_icon = ?2 WHERE layout_key = ?3 AND action_type = ?4 AND "
          "action_value = ?5",
          icon, toggle_icon, layout_key, action_type, *action_value);
    } else {
      c.execute("UPDATE buttons SET icon = ?1, toggle_icon = ?2 WHERE layout_key = ?3 AND action_type = ?4", icon,
                toggle_icon, layout_key, action_type);
    }
  });
}

}  // namespace sync
}  // namespace storage
