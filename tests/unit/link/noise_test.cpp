// Noise KK against the published cacophony and snow vectors, plus the transport's refusals.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "link/noise_session.hpp"

namespace {

using phone_link::Key32;
using phone_link::NoiseHandshake;
using phone_link::NoiseRole;
using Bytes = std::vector<std::uint8_t>;

// Decodes the whole of s or records a test failure. With no end pointer given, sodium rejects text
// holding a stray character or an odd number of digits. Two digits make one byte, so half the
// text's length is room enough, and an empty string gives an empty vector, as an empty payload
// needs.
Bytes unhex(const std::string& s) {
  Bytes out(s.size() / 2);
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, nullptr), 0);
  out.resize(len);
  return out;
}

// Unwraps a result that the test expects to hold a value.
template <class R>
auto must(R&& r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? std::string() : std::string(r.error()));
  // The plain auto return type makes this a new object moved out of the result, so the caller
  // holds no reference into a temporary.
  return std::move(*r);
}

// s must decode to at most 32 bytes, since the copy has no bound of its own; a shorter one leaves
// zeros at the end.
Key32 key(const std::string& s) {
  auto b = unhex(s);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Keeps only the vectors of this exact protocol name. A file that is absent or malformed makes
// parse throw, which fails the calling test.
std::vector<nlohmann::json> kk_vectors() {
  std::ifstream in(std::string(VORPANE_SHARED_DIR) + "/testdata/noise/vectors.json");
  auto doc = nlohmann::json::parse(in);
  std::vector<nlohmann::json> out;
  for (auto& v : doc["vectors"])
    if (v["protocol_name"] == "Noise_KK_25519_ChaChaPoly_BLAKE2b") out.push_back(v);
  return out;
}

TEST(NoiseVectors, KkMatchesPublishedVectorsInBothRoles) {
  auto vectors = kk_vectors();
  // Without this floor an empty list would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_GE(vectors.size(), 2u);
  for (auto& v : vectors) {
    SCOPED_TRACE(v["source"].get<std::string>());
    auto init_s = unhex(v["init_static"]);
    auto resp_s = unhex(v["resp_static"]);
    // Ephemeral keys are normally random; fixing them to the vector's makes the ciphertext
    // reproducible byte for byte.
    NoiseHandshake::Options io{unhex(v["init_prologue"]), key(v["init_ephemeral"])};
    NoiseHandshake::Options ro{unhex(v["resp_prologue"]), key(v["resp_ephemeral"])};
    auto ini = NoiseHandshake::make(NoiseRole::initiator, init_s, unhex(v["init_remote_static"]), io);
    auto res = NoiseHandshake::make(NoiseRole::responder, resp_s, unhex(v["resp_remote_static"]), ro);
    ASSERT_TRUE(ini && res);

    auto& msgs = v["messages"];
    // Larger than Noise's 65535-byte message limit, so any message fits. Both buffers are reused,
    // hence the comparisons of the first *n or *m bytes only.
    Bytes buf(70000), plain(70000);
    // KK has two handshake messages: the initiator writes message 0, the responder message 1.
    for (size_t i = 0; i < 2; ++i) {
      auto payload = unhex(msgs[i]["payload"]);
      auto expect = unhex(msgs[i]["ciphertext"]);
      auto& writer = i == 0 ? *ini : *res;
      auto& reader = i == 0 ? *res : *ini;
      auto n = writer.write_message(payload, buf);
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), expect) << "handshake message " << i;
      // The reader gets the published bytes, not the writer's, so each direction is checked on its
      // own.
      auto m = reader.read_message(expect, plain);
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(Bytes(plain.begin(), plain.begin() + *m), payload);
    }
    ASSERT_TRUE(ini->is_finished() && res->is_finished());
    if (v.contains("handshake_hash")) {
      auto hh = unhex(v["handshake_hash"]);
      EXPECT_EQ(Bytes(ini->handshake_hash().begin(), ini->handshake_hash().end()), hh);
      EXPECT_EQ(Bytes(res->handshake_hash().begin(), res->handshake_hash().end()), hh);
    }
    auto ti = ini->into_transport();
    auto tr = res->into_transport();
    ASSERT_TRUE(ti && tr);
    // Transport messages alternate, initiator first.
    for (size_t i = 2; i < msgs.size(); ++i) {
      auto payload = unhex(msgs[i]["payload"]);
      auto expect = unhex(msgs[i]["ciphertext"]);
      // Even indexes belong to the initiator: message 2 goes from ti to tr, message 3 back. Each
      // direction counts its own nonces, so no message may be skipped or reordered.
      auto& writer = i % 2 == 0 ? *ti : *tr;
      auto& reader = i % 2 == 0 ? *tr : *ti;
      auto n = writer.write_message(payload, buf);
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), expect) << "transport message " << i;
      auto m = reader.read_message(expect, plain);
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(Bytes(plain.begin(), plain.begin() + *m), payload);
    }
  }
}

TEST(NoiseVectors, HmacBlake2bMatchesRfc2104Construction) {
  // Key longer than the block is hashed first; check against a direct construction.
  Bytes long_key(200, 0xaa);
  Bytes data = {'h', 'i'};
  auto got = phone_link::hmac_blake2b(long_key, data);
  // BLAKE2b's block is 128 bytes, so the 200-byte key is hashed down while this 64-byte digest is
  // used as it is. Both calls then work from the same padded key.
  std::array<std::uint8_t, 64> kh{};
  crypto_generichash(kh.data(), 64, long_key.data(), long_key.size(), nullptr, 0);
  auto direct = phone_link::hmac_blake2b(kh, data);
  EXPECT_EQ(got, direct);
}

struct Pair {
  phone_link::NoiseTransport phone, desktop;
};

// Runs a full handshake between fresh random static keys, with the phone as initiator, and returns
// both ends ready for transport messages.
Pair handshake() {
  Key32 dp{}, pp{};
  randombytes_buf(dp.data(), dp.size());
  randombytes_buf(pp.data(), pp.size());
  auto ini = must(NoiseHandshake::make(NoiseRole::initiator, pp, phone_link::x25519_public(dp)));
  auto res = must(NoiseHandshake::make(NoiseRole::responder, dp, phone_link::x25519_public(pp)));
  Bytes m(128), p(128);
  auto n1 = must(ini.write_message({}, m));
  // A 32-byte ephemeral public key plus the 16-byte tag of an empty payload.
  EXPECT_EQ(n1, 48u);
  // Only the n1 bytes written are passed on; the rest of the 128-byte buffer would count as
  // ciphertext and fail the tag.
  EXPECT_EQ(must(res.read_message(std::span(m).first(n1), p)), 0u);
  auto n2 = must(res.write_message({}, m));
  EXPECT_EQ(n2, 48u);
  EXPECT_EQ(must(ini.read_message(std::span(m).first(n2), p)), 0u);
  return Pair{must(ini.into_transport()), must(res.into_transport())};
}

TEST(NoiseTransport, RefusesTamperedReplayedAndOversizedMessages) {
  auto t = handshake();
  Bytes msg = {'a', 'b', 'c'};
  Bytes ct(64), out(64);
  auto n = must(t.phone.write_message(msg, ct));
  Bytes first(ct.begin(), ct.begin() + n);

  Bytes tampered = first;
  tampered[0] ^= 1;
  auto bad = t.desktop.read_message(tampered, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(t.desktop.recv_nonce(), 0u) << "a refused message must not use up the nonce";

  // The untouched message still opens at nonce 0, which moves the receiver to nonce 1; the same
  // bytes then no longer authenticate.
  ASSERT_EQ(must(t.desktop.read_message(first, out)), 3u);
  EXPECT_FALSE(t.desktop.read_message(first, out)) << "replay";

  Bytes huge(phone_link::kNoiseMaxMessage + 1);
  EXPECT_FALSE(t.desktop.read_message(huge, out));
  // One byte more than fits beside the tag, so the finished message would be one over the limit.
  Bytes too_big_plain(phone_link::kNoiseMaxMessage - phone_link::kNoiseTagLen + 1);
  // Leaves room for the tag, so that a short output buffer cannot be the cause of the refusal.
  Bytes big_out(too_big_plain.size() + 16);
  EXPECT_FALSE(t.desktop.write_message(too_big_plain, big_out));
}

TEST(NoiseHandshake, FailsForAMessageMadeForAnotherDesktopKey) {
  Key32 dp{}, other{}, pp{};
  randombytes_buf(dp.data(), 32);
  randombytes_buf(other.data(), 32);
  randombytes_buf(pp.data(), 32);
  // The phone encrypts to other's public key while the desktop holds dp, so the two derive
  // different keys and the first tag fails, even over an empty payload.
  auto ini = must(NoiseHandshake::make(NoiseRole::initiator, pp, phone_link::x25519_public(other)));
  auto res = must(NoiseHandshake::make(NoiseRole::responder, dp, phone_link::x25519_public(pp)));
  Bytes m(128), p(128);
  auto n1 = must(ini.write_message({}, m));
  EXPECT_FALSE(res.read_message(std::span(m).first(n1), p));
  EXPECT_FALSE(res.write_message({}, m)) << "a failed handshake stays failed";
  EXPECT_FALSE(res.into_transport());
}

TEST(NoiseHandshake, RejectsWrongKeyLengthsAndOutOfTurnMessages) {
  Bytes k31(31, 1), k32(32, 1);
  EXPECT_FALSE(NoiseHandshake::make(NoiseRole::responder, k31, k32));
  EXPECT_FALSE(NoiseHandshake::make(NoiseRole::responder, k32, k31));
  auto res = must(NoiseHandshake::make(NoiseRole::responder, k32, phone_link::x25519_public(Key32{9})));
  Bytes m(128);
  EXPECT_FALSE(res.write_message({}, m)) << "the responder speaks second";
  // One byte short of the 48 that an ephemeral key and a tag take up.
  Bytes short_msg(47);
  EXPECT_FALSE(res.read_message(short_msg, m));
}

}  // namespace
