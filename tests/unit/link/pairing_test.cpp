// PIN issue, status, expiry and the proof check, with the clock and the random draw injected.
#include <gtest/gtest.h>
#include <sodium.h>

#include "link/pairing.hpp"

namespace {

using namespace phone_link;
using Clock = std::chrono::steady_clock;

struct SlotFixture : ::testing::Test {
  PairingSlot slot;
  Clock::time_point now = Clock::time_point(std::chrono::hours(100));
  std::uint32_t draw = 4242;
  std::uint32_t last_bound = 0;

  void SetUp() override {
    slot.source.now = [this] { return now; };
    slot.source.uniform = [this](std::uint32_t bound) {
      last_bound = bound;
      return draw;
    };
    slot.source.token = [] { return std::string("token-1"); };
  }

  static std::string proof(std::string_view pin, std::string_view nonce, std::string_view pubkey, bool upper = false) {
    auto mac = pin_hmac(pin, nonce, pubkey);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, mac.data(), mac.size());
    std::string s(hex);
    if (upper)
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST_F(SlotFixture, PinIsSixDigitsDrawnUniformlyBelowAMillion) {
  EXPECT_EQ(issue_pin(slot), "004242");
  EXPECT_EQ(last_bound, 1000000u);
  draw = 999999;
  EXPECT_EQ(issue_pin(slot), "999999");
}

TEST_F(SlotFixture, StatusRoundsDownAndExpiryIsStrict) {
  issue_pin(slot);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(pin_status(slot), (PinStatus{"004242", 59}));
  now += std::chrono::seconds(60) - std::chrono::milliseconds(1);  // exactly at expires_at
  EXPECT_EQ(pin_status(slot), std::nullopt);
  EXPECT_FALSE(slot.pending.has_value()) << "an expired PIN is removed by the read that sees it";
}

TEST_F(SlotFixture, CorrectProofSucceedsOnceInEitherCase) {
  issue_pin(slot);
  auto ok = verify_pin_proof(slot, "ab01", "n", proof("004242", "n", "ab01", true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_token, "token-1");
  EXPECT_EQ(ok->pubkey, "ab01");
  auto again = verify_pin_proof(slot, "ab01", "n", proof("004242", "n", "ab01"));
  ASSERT_FALSE(again);
  EXPECT_EQ(pin_failure_reason(again.error()), "pin_expired");
}

TEST_F(SlotFixture, ProofFailuresByKind) {
  struct Case {
    std::string hmac;
    PinFailure want;
  };
  auto good = proof("004242", "", "key");
  std::vector<Case> cases = {
      {good.substr(0, 63), PinFailure::Malformed},   // odd length
      {good.substr(0, 62), PinFailure::Mismatch},    // 31 bytes
      {good + "00", PinFailure::Mismatch},           // 33 bytes
      {"zz" + good.substr(2), PinFailure::Malformed},
      {proof("004243", "", "key"), PinFailure::Mismatch},
  };
  for (auto& c : cases) {
    issue_pin(slot);  // a fresh PIN each time, so no case uses up the attempts of another
    auto r = verify_pin_proof(slot, "key", "", c.hmac);
    ASSERT_FALSE(r) << c.hmac;
    EXPECT_EQ(r.error(), c.want) << c.hmac;
    EXPECT_EQ(pin_failure_reason(r.error()), "pin_mismatch");
  }
  // An empty nonce is valid: the HMAC covers the pubkey text alone.
  EXPECT_TRUE(verify_pin_proof(slot, "key", "", good));
}

TEST_F(SlotFixture, PinIsUsedUpAfterFiveFailedProofs) {
  issue_pin(slot);
  auto bad = proof("111111", "n", "k");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify_pin_proof(slot, "k", "n", bad).error(), PinFailure::Mismatch);
  // A failed proof leaves the PIN active: the right proof still works before the fifth failure.
  EXPECT_TRUE(pin_status(slot).has_value());
  EXPECT_EQ(verify_pin_proof(slot, "k", "n", bad).error(), PinFailure::Mismatch);
  EXPECT_EQ(verify_pin_proof(slot, "k", "n", proof("004242", "n", "k")).error(), PinFailure::Expired);
}

TEST_F(SlotFixture, ANewPinReplacesTheOldOne) {
  issue_pin(slot);
  auto old_proof = proof("004242", "n", "k");
  draw = 7;
  issue_pin(slot);
  EXPECT_EQ(verify_pin_proof(slot, "k", "n", old_proof).error(), PinFailure::Mismatch);
  now += std::chrono::seconds(61);
  EXPECT_EQ(verify_pin_proof(slot, "k", "n", proof("000007", "n", "k")).error(), PinFailure::Expired);
}

}  // namespace
