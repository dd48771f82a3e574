#include "storage/devices.hpp"

namespace storage {
namespace {

std::string text_at(const sql::Statement& row, int i, std::string_view name) {
  if (row.column_type(i) != sql::Type::Text) throw sql::Error("column " + std::string(name) + " is not text");
  return *row.column_text(i);
}
std::int64_t int_at(const sql::Statement& row, int i, std::string_view name) {
  if (row.column_type(i) != sql::Type::Integer) throw sql::Error("column " + std::string(name) + " is not an integer");
  return row.column_int64(i);
}
std::optional<std::string> opt_text_at(const sql::Statement& row, int i, std::string_view name) {
  if (row.column_type(i) == sql::Type::Null) return std::nullopt;
  return text_at(row, i, name);
}
std::optional<std::int64_t> opt_int_at(const sql::Statement& row, int i, std::string_view name) {
  if (row.column_type(i) == sql::Type::Null) return std::nullopt;
  return int_at(row, i, name);
}

}  // namespace

namespace sync {

Result<std::vector<PairedDevice>> list_paired_devices(const Pool& pool) {
  return pool.with_connection([](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT pubkey, name, paired_at, platform, model_name, os_version, last_disconnected_at FROM devices ORDER BY "
        "COALESCE(last_disconnected_at, 9223372036854775807) DESC, paired_at DESC");
    std::vector<PairedDevice> out;
    while (st.step()) {
      out.push_back(PairedDevice{text_at(st, 0, "pubkey"), text_at(st, 1, "name"), int_at(st, 2, "paired_at"),
                                 opt_text_at(st, 3, "platform"), opt_text_at(st, 4, "model_name"),
                                 opt_text_at(st, 5, "os_version"), opt_int_at(st, 6, "last_disconnected_at")});
    }
    return out;
  });
}

Result<std::optional<std::string>> get_device_platform(const Pool& pool, std::string_view pubkey) {
  return pool.with_connection([&](sql::Connection& c) {
    auto st = c.prepare("SELECT platform FROM devices WHERE pubkey = ?");
    st.bind(1, pubkey);
    if (!st.step()) return std::optional<std::string>{};
    return opt_text_at(st, 0, "platform");
  });
}

Result<void> forget_device(const Pool& pool, std::string_view pubkey) {
  return pool.with_connection([&](sql::Connection& c) { c.execute("DELETE FROM devices WHERE pubkey = ?", pubkey); });
}

}  // namespace sync
}  // namespace storage
