/*
 * Reads and writes the pages and buttons of a layout. Each statement's column names are resolved
 * to indexes, and rows then pass through strict or lenient readers into ButtonDef and Page values.
 * Listing a layout first makes sure that its first page or its presets exist, so these reads can
 * also write. Writes that may enlarge a layout measure its texts in bytes inside the same
 * transaction and commit only if the bounds allow it. The byte count exists once in C++ and once
 * in SQL, and the two must agree.
 */
#include "storage/pages.hpp"

#include <limits>

#include "storage/presets.hpp"

namespace storage {
namespace {

// A column of a statement, found by name once: looking it up again for every row of a long listing
// cost a third of the read.
struct Column {
  // A name that the statement lacks gives a negative index, which the readers below test before
  // they touch the row. The name is kept as a view, so it must outlive the Column; the callers
  // here pass literals.
  Column(const sql::Statement& st, std::string_view n) : name(n), index(st.column_index(n)) {}
  std::string_view name;
  int index;
};

// NULL also fails the type test, so the optional dereferenced at the end holds a value.
std::string required_text(const sql::Statement& row, const Column& col) {
  if (col.index < 0) throw sql::Error("no column found for name: " + std::string(col.name));
  if (row.column_type(col.index) != sql::Type::Text) {
    throw sql::Error("column " + std::string(col.name) + " is not text");
  }
  return *row.column_text(col.index);
}
// Looks the name up on every call, which suits short results such as a list of pages; button
// listings use ButtonColumns.
std::string required_text(const sql::Statement& row, std::string_view name) {
  return required_text(row, Column(row, name));
}

// Absent when the column is missing from the result or does not hold text.
std::optional<std::string> lenient_text(const sql::Statement& row, const Column& col) {
  // The index is tested first, since a negative one must not reach column_type. A number in such a
  // column reads as absent and does not fail the whole listing.
  if (col.index < 0 || row.column_type(col.index) != sql::Type::Text) return std::nullopt;
  return row.column_text(col.index);
}

// The value is read with 64 bits and checked before it is narrowed: 2147483648 throws here, where
// a bare cast would give -2147483648.
std::int32_t required_i32(const sql::Statement& row, const Column& col) {
  if (col.index < 0) throw sql::Error("no column found for name: " + std::string(col.name));
  if (row.column_type(col.index) != sql::Type::Integer) {
    throw sql::Error("column " + std::string(col.name) + " is not an integer");
  }
  auto v = row.column_int64(col.index);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    throw sql::Error("column " + std::string(col.name) + " is out of range for a 32-bit integer");
  }
  return static_cast<std::int32_t>(v);
}
std::int32_t required_i32(const sql::Statement& row, std::string_view name) {
  return required_i32(row, Column(row, name));
}

// The columns of a button row.
struct ButtonColumns {
  // Resolving never fails: a column left out of the SELECT shows up only when a row is read, as
  // absent for the lenient fields and as an sql::Error for the required ones.
  explicit ButtonColumns(const sql::Statement& st)
      : id(st, "id"),
        page_id(st, "page_id"),
        position(st, "position"),
        label(st, "label"),
        sub_label(st, "sub_label"),
        icon(st, "icon"),
        toggle_icon(st, "toggle_icon"),
        action_type(st, "action_type"),
        action_value(st, "action_value"),
        show_label(st, "show_label") {}
  Column id, page_id, position, label, sub_label, icon, toggle_icon, action_type, action_value, show_label;
};

ButtonDef button_from(const sql::Statement& row, const ButtonColumns& c) {
  ButtonDef b;
  b.id = required_text(row, c.id);
  b.page_id = lenient_text(row, c.page_id);
  b.position = required_i32(row, c.position);
  b.label = required_text(row, c.label);
  b.sub_label = lenient_text(row, c.sub_label);
  // Stricter than the other optional texts: a missing column or NULL means no icon, but a value of
  // another type throws.
  if (c.icon.index >= 0 && row.column_type(c.icon.index) != sql::Type::Null) b.icon = required_text(row, c.icon);
  b.toggle_icon = lenient_text(row, c.toggle_icon);
  b.action_type = required_text(row, c.action_type);
  b.action_value = required_text(row, c.action_value);
  // Any non-zero integer turns the label on; NULL, text or a missing column leaves it off.
  const int s = c.show_label.index;
  b.show_label = s >= 0 && row.column_type(s) == sql::Type::Integer && row.column_int64(s) != 0;
  return b;
}

// The callback prepares and binds on the connection that then steps the rows, so the statement
// never leaves with_connection. Rows are returned without the layout bound that bounded_buttons
// applies.
template <class F>
Result<std::vector<ButtonDef>> query_buttons(const Pool& pool, F&& bind_and_prepare) {
  return pool.with_connection([&](sql::Connection& c) {
    auto st = bind_and_prepare(c);
    return buttons_from_rows(st);
  });
}

// A row's texts in bytes, as button_bytes counts them (popover rows are not stored).
constexpr std::string_view kStoredBytes =
    "length(CAST(id AS BLOB)) + COALESCE(length(CAST(page_id AS BLOB)), 0) + length(CAST(label AS BLOB)) + "
    "COALESCE(length(CAST(sub_label AS BLOB)), 0) + COALESCE(length(CAST(icon AS BLOB)), 0) + "
    "COALESCE(length(CAST(toggle_icon AS BLOB)), 0) + length(CAST(action_type AS BLOB)) + "
    "length(CAST(action_value AS BLOB))";

// Absent counts as 0, matching the COALESCE around the nullable columns in kStoredBytes.
std::uint64_t text_bytes(const std::optional<std::string>& t) { return t ? t->size() : 0; }

}  // namespace

// Must count the same texts as kStoredBytes, because upsert_button_row adds this size to sums made
// in SQL. Sizes are bytes, not characters. For example, id "a1", page "default-2x3", label "Go",
// type "url" and value "x" give 2 + 11 + 2 + 3 + 1 = 19.
std::uint64_t button_bytes(const ButtonDef& b) {
  std::uint64_t n = b.id.size() + text_bytes(b.page_id) + b.label.size() + text_bytes(b.sub_label) +
                    text_bytes(b.icon) + text_bytes(b.toggle_icon) + b.action_type.size() + b.action_value.size();
  // Buttons read from the table never have these rows, so for them the sum equals the SQL count.
  if (b.popover_rows)
    for (const auto& r : *b.popover_rows)
      n += r.label.size() + r.value.size() + text_bytes(r.type) + text_bytes(r.badge) + text_bytes(r.right_label) +
           text_bytes(r.color) + (r.ratio ? sizeof(double) : 0);
  return n;
}

// The text promises that nothing was stored, so return it only on paths that have not committed.
std::string button_too_large(std::uint64_t bytes) {
  return "the button holds " + std::to_string(bytes) + " bytes, more than " + std::to_string(kMaxButtonBytes) +
         "; nothing was stored";
}

std::string layout_too_large(std::uint64_t bytes) {
  return "the layout would hold " + std::to_string(bytes) + " bytes, more than " + std::to_string(kMaxLayoutBytes) +
         "; nothing was stored";
}

// Runs an update between two measurements of the layout and refuses it only if a bound is exceeded
// and the figure has grown. A layout already over its bound can therefore still be edited
// downwards: with a bound of 100 for illustration, going from 120 to 110 commits, while 120 to 130
// is refused.
Result<void> update_within_bounds(sql::Connection& c, std::string_view layout_key,
                                  const std::function<void()>& update) {
  // SUM and MAX are NULL for a layout without buttons; COALESCE turns both into 0.
  const std::string sizes = "SELECT COALESCE(SUM(" + std::string(kStoredBytes) + "), 0), COALESCE(MAX(" +
                            std::string(kStoredBytes) + "), 0) FROM buttons WHERE layout_key = ?";
  // An aggregate without GROUP BY yields exactly one row, so the single step needs no check for a
  // missing one.
  auto measure = [&] {
    auto st = c.prepare(sizes);
    st.bind(1, layout_key);
    st.step();
    return std::pair{static_cast<std::uint64_t>(st.column_int64(0)), static_cast<std::uint64_t>(st.column_int64(1))};
  };
  sql::Transaction tx(c);
  const auto [total, largest] = measure();
  // The callback must write through the same connection and only to this layout, since buttons of
  // other layouts are not measured.
  update();
  const auto [after, largest_after] = measure();
  if (largest_after > kMaxButtonBytes && largest_after > largest)
    return StorageError::refused(button_too_large(largest_after));
  if (after > kMaxLayoutBytes && after > total) return StorageError::refused(layout_too_large(after));
  tx.commit();
  return {};
}

// For "2x3" this gives "default-2x3". The migration builds the same id in SQL, so a changed prefix
// here would no longer match the pages that stored buttons refer to.
std::string first_page_id(std::string_view layout_key) { return "default-" + std::string(layout_key); }

namespace {

// A layout stored beyond its bound (before it had one) is read within it, one row at a time: past
// the bound a button comes without its icons, and one whose texts alone would pass it is left out,
// so the rest can still be seen, shrunk and deleted.
std::vector<ButtonDef> bounded_buttons(sql::Statement& st) {
  const ButtonColumns columns(st);
  std::vector<ButtonDef> out;
  std::uint64_t total = 0;
  while (st.step()) {
    ButtonDef b = button_from(st, columns);
    std::uint64_t n = button_bytes(b);
    // With a bound of 100 for illustration and 90 used, a button of 30 bytes with 25 in icons is
    // cut to 5 and kept, which makes 95. A sum exactly at the bound still fits.
    if (total + n > kMaxLayoutBytes) {
      b.icon.reset();
      b.toggle_icon.reset();
      n = button_bytes(b);
    }
    // Skips this button but goes on, as a later, smaller one may still fit.
    if (total + n > kMaxLayoutBytes) continue;
    total += n;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// Resolves all column names for a single row; use buttons_from_rows for longer results.
ButtonDef button_from_row(const sql::Statement& row) { return button_from(row, ButtonColumns(row)); }

// Expects a bound statement that has not been stepped yet, or the rows already passed are missing
// from the result.
std::vector<ButtonDef> buttons_from_rows(sql::Statement& st) {
  const ButtonColumns columns(st);
  std::vector<ButtonDef> out;
  while (st.step()) out.push_back(button_from(st, columns));
  return out;
}

Page page_from_row(const sql::Statement& row) {
  return Page{required_text(row, "id"), required_text(row, "name"), required_i32(row, "position")};
}

namespace sync {

// Returns the page with the lowest position, whatever its id, and creates one named "1" at
// position 0 only if the layout has none.
Result<std::string> ensure_first_page(const Pool& pool, std::string_view layout_key) {
  constexpr std::string_view kFirst = "SELECT id FROM pages WHERE layout_key = ? ORDER BY position ASC LIMIT 1";
  return pool.with_connection([&](sql::Connection& c) -> Result<std::string> {
    if (auto id = c.query_text(kFirst, layout_key)) return *id;
    // Another caller may create the page at the same moment: ignore the clash and read again.
    c.execute("INSERT OR IGNORE INTO pages (id, layout_key, name, position) VALUES (?, ?, '1', 0)",
              first_page_id(layout_key), layout_key);
    if (auto id = c.query_text(kFirst, layout_key)) return *id;
    // Reached when the insert was ignored for a reason other than a page in this layout, for
    // example when the id already belongs to a page of another layout.
    return StorageError::other("page " + first_page_id(layout_key) + " could not be created");
  });
}

Result<std::vector<Page>> list_pages_for_layout(const Pool& pool, std::string_view layout_key) {
  // Creates the first page of a layout that has none, so that a new layout does not list as empty.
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
  // Seeding comes before the SELECT, so presets it adds are already part of this listing.
  if (auto r = sync::seed_default_presets(pool, layout_key); !r) return r.error();
  return pool.with_connection([&](sql::Connection& c) {
    // Both forms of the query end in one statement, so the bounded read below serves either.
    auto st = [&] {
      // Only an absent page id selects the whole layout; an empty string is still a filter. The
      // order across pages follows the page id as text, not the position of the page, and it also
      // decides which buttons reach the byte bound first.
      if (!page_id) {
        auto all = c.prepare(
            "SELECT id, page_id, position, label, sub_label, icon, toggle_icon, action_type, action_value, show_label "
            "FROM buttons WHERE layout_key = ? ORDER BY page_id ASC, position ASC");
        all.bind(1, layout_key);
        return all;
      }
      auto one = c.prepare(
          "SELECT id, page_id, position, label, sub_label, icon, toggle_icon, action_type, action_value, show_label "
          "FROM buttons WHERE layout_key = ? AND page_id = ? ORDER BY position ASC");
      one.bind_all(layout_key, *page_id);
      return one;
    }();
    return bounded_buttons(st);
  });
}

Result<std::optional<ButtonDef>> get_button(const Pool& pool, std::string_view id) {
  return pool.with_connection([&](sql::Connection& c) -> std::optional<ButtonDef> {
    auto st = c.prepare(
        "SELECT id, page_id, position, label, icon, toggle_icon, action_type, action_value, show_label "
        "FROM buttons WHERE id = ?");
    st.bind(1, id);
    // An unknown id is a normal empty result, not an error.
    if (!st.step()) return std::nullopt;
    return button_from_row(st);
  });
}

Result<void> upsert_button_row(const Pool& pool, std::string_view layout_key, const ButtonDef& b) {
  // The column is NOT NULL and the page check below needs a value, so this is refused before a
  // connection is used.
  if (!b.page_id) return StorageError::other("button.page_id is required");
  const std::uint64_t size = button_bytes(b);
  if (size > kMaxButtonBytes) return StorageError::refused(button_too_large(size));
  return pool.with_connection([&](sql::Connection& c) -> Result<void> {
    // The bound is checked and the row written in one transaction: two edits at once cannot both
    // pass it.
    sql::Transaction tx(c);
    // The foreign key only asks that the page exists; this query also ties it to the same layout.
    if (!c.query_text("SELECT 1 FROM pages WHERE id = ? AND layout_key = ?", *b.page_id, layout_key)) {
      return StorageError::other("page " + *b.page_id + " not found");
    }
    // Leaves out the button's own stored row, which the write is about to replace, so its old size
    // is not counted twice.
    const auto others = static_cast<std::uint64_t>(c.query_int64(
        "SELECT COALESCE(SUM(" + std::string(kStoredBytes) + "), 0) FROM buttons WHERE layout_key = ? AND id <> ?",
        layout_key, b.id));
    // Looks by id alone, because the button may so far be stored in another layout; a new button
    // gives 0.
    const auto before = static_cast<std::uint64_t>(
        c.query_int64("SELECT COALESCE(SUM(" + std::string(kStoredBytes) + "), 0) FROM buttons WHERE id = ?", b.id));
    // With a bound of 100 for illustration, others at 95 and an old size of 10, a new size of 8
    // passes although the sum is 103, since the button shrinks; 12 is refused. A new button over
    // the bound is refused at any size, its old size being 0.
    if (others + size > kMaxLayoutBytes && size > before) return StorageError::refused(layout_too_large(others + size));
    // Only a clash on id becomes an update. If another button already holds this layout, page and
    // position, the unique constraint fails the statement and the commit is not reached.
    c.execute(
        "INSERT INTO buttons (id, layout_key, page_id, position, label, sub_label, icon, toggle_icon, action_type, "
        "action_value, show_label) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "layout_key = excluded.layout_key, page_id = excluded.page_id, position = excluded.position, label = "
        "excluded.label, sub_label = excluded.sub_label, icon = excluded.icon, toggle_icon = excluded.toggle_icon, "
        "action_type = excluded.action_type, action_value = excluded.action_value, show_label = excluded.show_label",
        b.id, layout_key, *b.page_id, static_cast<std::int64_t>(b.position), b.label, b.sub_label, b.icon,
        b.toggle_icon, b.action_type, b.action_value, b.show_label);
    tx.commit();
    return {};
  });
}

Result<void> delete_button_by_id(const Pool& pool, std::string_view id) {
  // Deleting an id that does not exist matches no row and still succeeds.
  return pool.with_connection([&](sql::Connection& c) { c.execute("DELETE FROM buttons WHERE id = ?", id); });
}

Result<std::vector<ButtonDef>> find_buttons_by_action(const Pool& pool, std::string_view layout_key,
                                                      std::string_view action_type, std::string_view action_value) {
  // Type and value are compared exactly, with no patterns, so the caller must pass the value as it
  // is stored.
  return query_buttons(pool, [&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT id, page_id, position, label, sub_label, icon, toggle_icon, action_type, action_value, show_label "
        "FROM buttons WHERE layout_key = ? AND action_type = ? AND action_value = ? ORDER BY page_id ASC, "
        "position ASC");
    st.bind_all(layout_key, action_type, action_value);
    return st;
  });
}

// An absent argument leaves its column alone, while an empty string is written. The two columns
// are changed in separate transactions, so a refused sub_label does not undo a label already
// committed.
Result<void> set_labels_by_type(const Pool& pool, std::string_view layout_key, std::string_view action_type,
                                const std::optional<std::string>& label, const std::optional<std::string>& sub_label) {
  if (label) {
    auto r = pool.with_connection([&](sql::Connection& c) {
      return update_within_bounds(c, layout_key, [&] {
        c.execute("UPDATE buttons SET label = ? WHERE layout_key = ? AND action_type = ?", *label, layout_key,
                  action_type);
      });
    });
    if (!r) return r;
  }
  if (sub_label) {
    return pool.with_connection([&](sql::Connection& c) {
      return update_within_bounds(c, layout_key, [&] {
        c.execute("UPDATE buttons SET sub_label = ? WHERE layout_key = ? AND action_type = ?", *sub_label, layout_key,
                  action_type);
      });
    });
  }
  return {};
}

// Unlike set_labels_by_type, this writes both columns on every call, so an absent icon or
// toggle_icon clears the stored one.
Result<void> set_icons_by_action(const Pool& pool, std::string_view layout_key, std::string_view action_type,
                                 const std::optional<std::string>& icon, const std::optional<std::string>& toggle_icon,
                                 const std::optional<std::string>& action_value) {
  return pool.with_connection([&](sql::Connection& c) {
    return update_within_bounds(c, layout_key, [&] {
      // Without an action value the change covers every button of that type in the layout.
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
  });
}

}  // namespace sync
}  // namespace storage
