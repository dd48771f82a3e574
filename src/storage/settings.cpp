/*
 * Keeps settings as text rows in one table and reads them back as typed values. The typed readers
 * go through `get_setting`, pass a database error on unchanged, and turn text they cannot use into
 * none or a default. Sealing and opening protected values is left to the pool's protector and
 * touches no row here, so storing the sealed text takes a separate `set_setting`.
 */
#include "storage/settings.hpp"

#include "storage/protect.hpp"
#include "util/utf8.hpp"

namespace storage {

std::string trim_white_space(std::string_view text) { return std::string(util::trim_white_space(text)); }

std::optional<std::string> trim_to_option(std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The limit is checked after each digit, so `v` is at most 4294967295 before the next
// multiplication and cannot wrap 64 bits, however long the text. "4294967296" is refused at its
// last digit; "+7" and "007" give 7, while "+", "++7" and " 7" give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string preset_flag_key(std::string_view layout_key) {
  return std::string(keys::kPresetsSeededV3Prefix) + std::string(layout_key);
}

namespace sync {

// The conflict clause needs a unique `key` column; an existing row then keeps its place and takes
// the new value.
Result<void> set_setting(const Pool& pool, std::string_view key, std::string_view value) {
  return pool.with_connection([&](sql::Connection& c) {
    c.execute(
        "INSERT INTO settings (key, value) VALUES (?, ?)\n"
        "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
  });
}

Result<std::optional<std::string>> get_setting(const Pool& pool, std::string_view key) {
  return pool.with_connection([&](sql::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT value FROM settings WHERE key = ?");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    // A value that is not text (written by another program) reads as absent.
    if (st.column_type(0) != sql::Type::Text) return std::nullopt;
    return st.column_text(0);
  });
}

Result<std::optional<std::uint32_t>> get_setting_u32(const Pool& pool, std::string_view key) {
  auto v = sync::get_setting(pool, key);
  if (!v) return v.error();
  // The outer result is the database's answer, the inner option the row's: a missing row is none,
  // not an error.
  if (!*v) return std::optional<std::uint32_t>{};
  return parse_u32(**v);
}

Result<void> delete_setting(const Pool& pool, std::string_view key) {
  return pool.with_connection([&](sql::Connection& c) { c.execute("DELETE FROM settings WHERE key = ?", key); });
}

Result<std::optional<std::string>> get_language(const Pool& pool) {
  auto v = sync::get_setting(pool, keys::kLanguage);
  if (!v) return v.error();
  if (!*v) return std::optional<std::string>{};
  return trim_to_option(**v);
}

namespace {
// A missing or non-text value counts as true, and so do "False" and " false", since nothing is
// trimmed or folded.
Result<bool> true_unless_false(const Pool& pool, std::string_view key) {
  auto v = sync::get_setting(pool, key);
  if (!v) return v.error();
  return !(*v && **v == "false");
}
}  // namespace

Result<bool> get_notifications_enabled(const Pool& pool) {
  return true_unless_false(pool, keys::kNotificationsEnabled);
}
Result<bool> get_tray_visible(const Pool& pool) { return true_unless_false(pool, keys::kTrayVisible); }

}  // namespace sync

Result<std::string> protect_value(const Pool& pool, std::string_view bytes) { return pool.protector().seal(bytes); }

Result<std::optional<std::string>> unprotect_value(const Pool& pool, std::string_view text) {
  return pool.protector().open(text);
}

}  // namespace storage
