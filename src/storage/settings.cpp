#include "storage/settings.hpp"

#include "storage/protect.hpp"

namespace storage {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character that starts at `s[i]`, or 0.
std::size_t white_at(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = u(i);
  if (b < 0x80) return is_white_space(b) ? 1 : 0;
  if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
    char32_t c = ((b & 0x1F) << 6) | (u(i + 1) & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
    char32_t c = ((b & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t white_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    unsigned char b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    return white_at(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    std::size_t n = white_at(text, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = white_before(text, e);
    if (!n) break;
    e -= n;
  }
  return std::string(text.substr(b, e - b));
}

std::optional<std::string> trim_to_option(std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return t;
}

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
