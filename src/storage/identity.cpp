/*
 * Reads each part of the desktop's identity from the settings, and makes and stores the server id
 * and the key pair when they are missing. Blank ids and names count as unset. The id is settled by
 * a conditional write followed by a read. The public key is derived from the private one at each
 * load, so only the private key has to survive. The functions that call libsodium's key routines
 * initialise it first.
 */
#include "storage/identity.hpp"

#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>
#include <climits>

#include "storage/settings.hpp"
#include "util/encoding.hpp"

namespace storage {

namespace {
void ensure_sodium() {
  // sodium_init returns 1 when already initialised, so repeated calls pass and only a negative
  // value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}
std::string_view as_text(const std::array<std::uint8_t, 32>& a) {
  // Raw bytes, which may include zeros, viewed in place: the array must outlive the view.
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}
}  // namespace

util::Result<std::array<std::uint8_t, 32>> public_key_from_private(std::string_view private_key) {
  // libsodium takes a bare pointer and reads 32 bytes, so the length has to be checked here.
  if (private_key.size() != crypto_scalarmult_SCALARBYTES) {
    return fmt::format("expected 32-byte private key, got {}", private_key.size());
  }
  ensure_sodium();
  std::array<std::uint8_t, 32> pub{};
  if (crypto_scalarmult_base(pub.data(), reinterpret_cast<const unsigned char*>(private_key.data())) != 0) {
    return std::string("local_private_key: the key gives no usable public key");
  }
  return pub;
}

StaticKeypair generate_static_keypair() {
  ensure_sodium();
  StaticKeypair kp;
  if (crypto_box_keypair(kp.public_key.data(), kp.private_key.data()) != 0) {
    throw std::logic_error("X25519 keypair generation must not fail");
  }
  return kp;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname may leave a cut-off name unterminated. It is given one byte less than the zeroed
  // buffer, so the last byte still ends the string.
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

namespace sync {

Result<std::string> get_or_create_server_id(const Pool& pool) {
  auto stored = sync::get_setting(pool, keys::kServerId);
  if (!stored) return stored.error();
  if (*stored) {
    if (auto id = trim_to_option(**stored)) return *id;
  }
  // Insert when absent (or replace the blank text just read), then read back: two callers racing
  // here both end up with the identity that was stored first.
  std::string fresh = util::new_uuid_v4();
  auto written = pool.with_connection([&](sql::Connection& c) {
    if (!*stored) {
      // The caller that comes second has its insert ignored and reads back the first one's id.
      c.execute("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", keys::kServerId, fresh);
    } else {
      // Matching the old value as well means that a blank already replaced by another caller is
      // not overwritten.
      c.execute("UPDATE settings SET value = ? WHERE key = ? AND value = ?", fresh, keys::kServerId, **stored);
    }
  });
  if (!written) return written.error();
  auto back = sync::get_setting(pool, keys::kServerId);
  if (!back) return back.error();
  if (*back) {
    if (auto id = trim_to_option(**back)) return *id;
  }
  return StorageError::other("server_id could not be stored");
}

Result<std::optional<std::string>> read_desktop_name(const Pool& pool) {
  auto v = sync::get_setting(pool, keys::kDesktopName);
  if (!v) return v.error();
  if (!*v) return std::optional<std::string>{};
  return trim_to_option(**v);
}

Result<std::string> desktop_name_or_host(const Pool& pool) {
  auto v = sync::read_desktop_name(pool);
  if (!v) return v.error();
  return v->value_or(host_name());
}

ServerIdentity read_server_identity(const Pool& pool) {
  ServerIdentity out;
  auto id = sync::get_or_create_server_id(pool);
  out.server_id = id ? *id : util::new_uuid_v4();
  auto name = sync::read_desktop_name(pool);
  out.desktop_name = name && *name ? **name : host_name();
  return out;
}

Result<StaticKeypair> load_or_create_noise_keypair(const Pool& pool) {
  auto stored = sync::get_setting(pool, keys::kNoiseStaticPriv);
  if (!stored) return stored.error();
  // The copy into the 32-byte array relies on public_key_from_private having refused any other
  // length first.
  auto with_public = [](std::string_view priv) -> Result<StaticKeypair> {
    auto pub = public_key_from_private(priv);
    if (!pub) return StorageError::other("derive pubkey: " + pub.error());
    StaticKeypair kp;
    std::copy(priv.begin(), priv.end(), kp.private_key.begin());
    kp.public_key = *pub;
    return kp;
  };
  if (*stored) {
    std::string text = trim_white_space(**stored);
    auto clear = util::from_hex(text);
    // 64 hex digits decode to 32 bytes; other text is treated as a protected value.
    if (clear && clear->size() == 32) {
      // A key written in the clear by an older version: keep it, store it protected.
      auto kp = with_public(*clear);
      if (!kp) return kp;
      // A failed sealing or write does not fail the load; the next load tries again.
      if (auto sealed = protect_value(pool, *clear)) {
        (void)sync::set_setting(pool, keys::kNoiseStaticPriv, *sealed);
      }
      // `kp` has its own copy by now, so the decoded one can be wiped.
      sodium_memzero(clear->data(), clear->size());
      return kp;
    }
    auto opened = unprotect_value(pool, text);
    // A locked or unreachable secret store is an error: making a new pair would lose the pairing
    // of every phone.
    if (!opened) return opened.error();
    // No value, or one of another length, falls through to a new pair that replaces the stored
    // text.
    if (*opened && (*opened)->size() == 32) {
      auto kp = with_public(**opened);
      sodium_memzero((*opened)->data(), (*opened)->size());
      return kp;
    }
  }
  StaticKeypair kp = generate_static_keypair();
  // Sealed before the first write, so a failing secret store leaves the settings as they were.
  auto sealed = protect_value(pool, as_text(kp.private_key));
  if (!sealed) return sealed.error();
  // The private key goes first: if storing the public key then fails, the next load can still
  // derive it.
  if (auto r = sync::set_setting(pool, keys::kNoiseStaticPriv, *sealed); !r) return r.error();
  if (auto r = sync::set_setting(pool, keys::kNoiseStaticPub, util::to_hex(as_text(kp.public_key))); !r)
    return r.error();
  return kp;
}

}  // namespace sync
}  // namespace storage
