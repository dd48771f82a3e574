/*
 * Keeps one row per phone in `devices`, keyed by its public key. Pairing writes the row and a
 * returning phone is looked up; both then build their answer in paired_opening, which tolerates
 * failed reads. Column helpers check the stored type before converting and throw sql::Error on a
 * mismatch. Updates that carry phone details merge them with what is stored instead of replacing
 * it.
 */
#include "storage/devices.hpp"

namespace storage {
namespace {

std::string text_at(const sql::Statement& row, int i, std::string_view name) {
  // SQLite can hold a value of another type than the column declares, so the type is checked per
  // row. NULL in a required column throws here too.
  if (row.column_type(i) != sql::Type::Text) throw sql::Error("column " + std::string(name) + " is not text");
  return *row.column_text(i);
}
std::int64_t int_at(const sql::Statement& row, int i, std::string_view name) {
  if (row.column_type(i) != sql::Type::Integer) throw sql::Error("column " + std::string(name) + " is not an integer");
  return row.column_int64(i);
}
std::optional<std::string> opt_text_at(const sql::Statement& row, int i, std::string_view name) {
  // Only NULL means absent; a value of a wrong type still throws in text_at.
  if (row.column_type(i) == sql::Type::Null) return std::nullopt;
  return text_at(row, i, name);
}
std::optional<std::int64_t> opt_int_at(const sql::Statement& row, int i, std::string_view name) {
  if (row.column_type(i) == sql::Type::Null) return std::nullopt;
  return int_at(row, i, name);
}

Result<bool> device_exists(const Pool& pool, std::string_view pubkey) {
  return pool.with_connection([&](sql::Connection& c) {
    auto st = c.prepare("SELECT 1 FROM devices WHERE pubkey = ?");
    // Parameters are numbered from 1, columns from 0.
    st.bind(1, pubkey);
    return st.step();
  });
}

// The rest of an opening once the phone is known to be paired; neither read fails it.
DeviceOpening paired_opening(const Pool& pool, std::string_view pubkey, bool want_platform) {
  // Marked paired before the reads, so a failed one leaves a field empty and not the phone
  // unpaired.
  DeviceOpening out{true, std::nullopt, {}, {}};
  auto name = pool.with_connection([&](sql::Connection& c) {
    return c.query_text("SELECT name FROM devices WHERE pubkey = ?", pubkey).value_or("");
  });
  if (name) out.name = std::move(*name);
  if (want_platform) {
    if (auto stored = sync::get_device_platform(pool, pubkey)) out.platform = std::move(*stored);
  }
  // This can write: when no server id is stored yet, one is made and saved here.
  out.identity = sync::read_server_identity(pool);
  return out;
}

}  // namespace

namespace sync {

Result<std::vector<PairedDevice>> list_paired_devices(const Pool& pool) {
  return pool.with_connection([](sql::Connection& c) {
    // The large number is the highest signed 64-bit value. It stands in for NULL, which SQLite
    // sorts lowest and would otherwise put last in a descending order.
    auto st = c.prepare(
        "SELECT pubkey, name, paired_at, platform, model_name, os_version, last_disconnected_at FROM devices ORDER BY "
        "COALESCE(last_disconnected_at, 9223372036854775807) DESC, paired_at DESC");
    std::vector<PairedDevice> out;
    while (st.step()) {
      // The column numbers follow the order of the SELECT list, so the two must change together.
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
    // Typed out so that both returns deduce to the same type.
    if (!st.step()) return std::optional<std::string>{};
    return opt_text_at(st, 0, "platform");
  });
}

Result<void> forget_device(const Pool& pool, std::string_view pubkey) {
  return pool.with_connection([&](sql::Connection& c) { c.execute("DELETE FROM devices WHERE pubkey = ?", pubkey); });
}

Result<DeviceOpening> pair_device(const Pool& pool, const NewDevice& d, bool want_platform) {
  auto stored = pool.with_connection([&](sql::Connection& c) {
    // Name and pairing time are overwritten on a repeat pairing. A detail is replaced only when
    // the phone sends one: stored "a" with none sent stays "a". last_disconnected_at is not
    // touched, so a phone paired again keeps its place by that time.
    c.execute(
        "INSERT INTO devices (pubkey, name, paired_at, platform, model_name, os_version) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(pubkey) DO UPDATE SET name = excluded.name, paired_at = excluded.paired_at, "
        "platform = COALESCE(excluded.platform, devices.platform), "
        "model_name = COALESCE(excluded.model_name, devices.model_name), "
        "os_version = COALESCE(excluded.os_version, devices.os_version)",
        d.pubkey, d.name, d.paired_at, d.details.platform, d.details.model_name, d.details.os_version);
  });
  if (!stored) return stored.error();
  return paired_opening(pool, d.pubkey, want_platform);
}

Result<DeviceOpening> open_paired_device(const Pool& pool, std::string_view pubkey, bool want_platform) {
  auto known = device_exists(pool, pubkey);
  if (!known) return known.error();
  // The default value has `paired` false and an empty identity, so a phone without a row learns
  // nothing of this desktop.
  if (!*known) return DeviceOpening{};
  return paired_opening(pool, pubkey, want_platform);
}

Result<bool> recheck_device(const Pool& pool, std::string_view pubkey, const std::optional<DeviceDetails>& refresh) {
  auto exists = device_exists(pool, pubkey);
  // A failed lookup, a missing row or no new details all end here, with the lookup's own result
  // passed on.
  if (!exists || !*exists || !refresh) return exists;
  (void)pool.with_connection([&](sql::Connection& c) {
    c.execute(
        "UPDATE devices SET platform = COALESCE(?, platform), model_name = COALESCE(?, model_name), "
        "os_version = COALESCE(?, os_version) WHERE pubkey = ?",
        refresh->platform, refresh->model_name, refresh->os_version, pubkey);
  });
  return exists;
}

Result<void> note_disconnected(const Pool& pool, std::string_view pubkey, std::int64_t at) {
  return pool.with_connection([&](sql::Connection& c) {
    // A phone forgotten while still connected matches no row, which is not an error.
    c.execute("UPDATE devices SET last_disconnected_at = ? WHERE pubkey = ?", at, pubkey);
  });
}

}  // namespace sync
}  // namespace storage
