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
  auto ok = verify_pin_proof(slot, "10.0.0.1", "ab01", "n", proof("004242", "n", "ab01", true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_token, "token-1");
  EXPECT_EQ(ok->pubkey, "ab01");
  auto again = verify_pin_proof(slot, "10.0.0.1", "ab01", "n", proof("004242", "n", "ab01"));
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
      {good.substr(0, 63), PinFailure::Malformed},  // odd length
      {good.substr(0, 62), PinFailure::Mismatch},   // 31 bytes
      {good + "00", PinFailure::Mismatch},          // 33 bytes
      {"zz" + good.substr(2), PinFailure::Malformed},
      {proof("004243", "", "key"), PinFailure::Mismatch},
  };
  int n = 0;
  for (auto& c : cases) {
    issue_pin(slot);  // a fresh PIN and address each time, so no case uses up the tries of another
    auto r = verify_pin_proof(slot, "10.0.0." + std::to_string(++n), "key", "", c.hmac);
    ASSERT_FALSE(r) << c.hmac;
    EXPECT_EQ(r.error(), c.want) << c.hmac;
    EXPECT_EQ(pin_failure_reason(r.error()), "pin_mismatch");
  }
  EXPECT_EQ(pin_failure_reason(PinFailure::NotChecked), "pin_expired");
  // An empty nonce is valid: the HMAC covers the pubkey text alone.
  EXPECT_TRUE(verify_pin_proof(slot, "10.0.0.99", "key", "", good));
}

TEST_F(SlotFixture, APhonesPinIsUsedUpAfterFiveFailedProofsInAll) {
  ASSERT_TRUE(issue_phone_pin(slot, "10.0.0.1"));
  auto bad = proof("111111", "n", "k");
  auto from = [](int i) { return "10.0.1." + std::to_string(i); };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify_pin_proof(slot, from(i), "k", "n", bad).error(), PinFailure::Mismatch);
  // A failed proof leaves the PIN active: the right proof still works before the fifth failure.
  EXPECT_TRUE(pin_status(slot).has_value());
  EXPECT_EQ(verify_pin_proof(slot, from(4), "k", "n", bad).error(), PinFailure::Mismatch);
  EXPECT_EQ(verify_pin_proof(slot, from(5), "k", "n", proof("004242", "n", "k")).error(), PinFailure::Expired);
}

TEST_F(SlotFixture, ANewPinReplacesTheOldOne) {
  issue_pin(slot);
  auto old_proof = proof("004242", "n", "k");
  draw = 7;
  issue_pin(slot);
  EXPECT_EQ(verify_pin_proof(slot, "10.0.0.1", "k", "n", old_proof).error(), PinFailure::Mismatch);
  now += std::chrono::seconds(61);
  EXPECT_EQ(verify_pin_proof(slot, "10.0.0.1", "k", "n", proof("000007", "n", "k")).error(), PinFailure::Expired);
}

// --- the budget of failed proofs ------------------------------------------------------------

struct BudgetFixture : SlotFixture {
  // The total rate of requests has cases of its own below; here it never holds a request back.
  BudgetFixture() { slot.rules.request_burst = 1u << 30; }
  std::string bad = proof("111111", "n", "k");
  int next_address = 0;
  // An address of its own for each call, so that only the budget of every address together counts.
  std::string fresh() {
    const int n = next_address++;
    return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250);
  }
  // Five failed proofs on phone PINs, each on a PIN of its own request.
  void fail_five() {
    for (int i = 0; i < 5; ++i) {
      now += slot.rules.pin_interval;
      ASSERT_TRUE(issue_phone_pin(slot, "10.0.0.9")) << i;
      EXPECT_EQ(verify_pin_proof(slot, fresh(), "k", "n", bad).error(), PinFailure::Mismatch);
    }
  }
  bool locked() {
    now += slot.rules.pin_interval;
    auto r = issue_phone_pin(slot, "10.0.0.77");
    return !r && r.error() == PinRefusal::LockedOut;
  }
  // The next proof from `address` once its interval has passed.
  PinFailure fail_from(const std::string& address) {
    now += slot.rules.proof_interval;
    auto r = verify_pin_proof(slot, address, "k", "n", bad);
    return r ? PinFailure::Expired : r.error();
  }
};

TEST_F(BudgetFixture, FailuresCountAcrossPinsAndLockOutsDoubleUpToAnHour) {
  using std::chrono::seconds;
  // Each lock-out's length in seconds, for 12 rounds of five failures.
  const std::vector<long> expected = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600, 3600};
  for (long length : expected) {
    fail_five();
    auto notice = take_lockout_notice(slot);
    ASSERT_TRUE(notice);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(*notice).count(), length);
    EXPECT_FALSE(take_lockout_notice(slot)) << "told once per lock-out";
    EXPECT_FALSE(slot.pending) << "a lock-out drops the phone's PIN";
    // A proof during the lock-out meets no PIN at all.
    EXPECT_EQ(verify_pin_proof(slot, fresh(), "k", "n", bad).error(), PinFailure::Expired);
    now += seconds(length) - slot.rules.pin_interval - std::chrono::milliseconds(1);
    EXPECT_TRUE(locked()) << length;
    now += std::chrono::milliseconds(1) - slot.rules.pin_interval;
    // Over exactly at its end: the next request gets a PIN again.
  }
  EXPECT_EQ(slot.budget.strikes.failures, 60u) << "proofs that met no PIN are no guesses of one";
}

TEST_F(BudgetFixture, NoRequestResetsTheCountOnlyASuccessfulPairingDoes) {
  fail_five();
  ASSERT_TRUE(take_lockout_notice(slot));
  now += std::chrono::seconds(30);
  // Failures on the PINs of five other addresses count on: the fifth begins the second lock-out.
  for (int i = 0; i < 5; ++i) {
    now += slot.rules.pin_interval;
    ASSERT_TRUE(issue_phone_pin(slot, "10.0.0." + std::to_string(i)));
    verify_pin_proof(slot, fresh(), "k", "n", bad);
  }
  EXPECT_EQ(take_lockout_notice(slot), std::chrono::milliseconds(std::chrono::seconds(60)));
  now += std::chrono::seconds(60);
  auto pin = issue_phone_pin(slot, "10.0.0.50");
  ASSERT_TRUE(pin);
  ASSERT_TRUE(verify_pin_proof(slot, fresh(), "k", "n", proof(*pin, "n", "k")));
  EXPECT_EQ(slot.budget.strikes.failures, 0u);
  EXPECT_FALSE(slot.budget.strikes.locked_until);
  // After a success the next lock-out is the first again.
  fail_five();
  EXPECT_EQ(take_lockout_notice(slot), std::chrono::milliseconds(std::chrono::seconds(30)));
}

TEST_F(BudgetFixture, APinFromTheWindowWorksDuringALockOut) {
  for (int i = 0; i < 3; ++i) {
    now += slot.rules.pin_interval;
    ASSERT_TRUE(issue_phone_pin(slot, "10.0.0.9"));
    verify_pin_proof(slot, fresh(), "k", "n", bad);
  }
  issue_pin(slot);  // the user shows a PIN in the window
  for (int i = 0; i < 2; ++i) EXPECT_EQ(verify_pin_proof(slot, fresh(), "k", "n", bad).error(), PinFailure::Mismatch);
  EXPECT_TRUE(take_lockout_notice(slot)) << "its failures count in the budget";
  EXPECT_TRUE(slot.budget.strikes.locked(now));
  EXPECT_TRUE(verify_pin_proof(slot, fresh(), "k", "n", proof("004242", "n", "k")))
      << "the lock-out leaves the user's PIN";
  EXPECT_FALSE(locked());
}

// The user reads the window's PIN to their phone while others guess: no address can use it up or
// replace it alone, each has five tries of it.
TEST_F(BudgetFixture, TheWindowsPinGivesEachAddressFiveTriesAndStaysForTheOthers) {
  issue_pin(slot);
  const auto right = proof("004242", "n", "k");
  std::vector<std::string> attackers;
  for (int i = 0; i < 3; ++i) attackers.push_back("10.2.0." + std::to_string(i));
  for (int round = 0; round < 5; ++round) {
    for (const auto& a : attackers) {
      ASSERT_EQ(verify_pin_proof(slot, a, "k", "n", bad).error(), PinFailure::Mismatch) << a << " " << round;
      auto asked = issue_phone_pin(slot, a);
      if (round == 0) {
        ASSERT_FALSE(asked);
        EXPECT_EQ(asked.error(), PinRefusal::ShownInWindow) << "no request replaces it";
      }
    }
    now += slot.rules.proof_interval;
  }
  EXPECT_EQ(pin_status(slot)->pin, "004242") << "fifteen failures in all leave it";
  // Past their lock-outs, within the PIN's minute, the same addresses get no sixth try of it, not
  // even with the right proof.
  now = slot.pending->expires_at - std::chrono::seconds(1);
  for (const auto& a : attackers) EXPECT_EQ(verify_pin_proof(slot, a, "k", "n", right).error(), PinFailure::Expired);
  ASSERT_TRUE(verify_pin_proof(slot, "10.2.1.1", "k", "n", right)) << "the user's phone pairs at its first try";
}

// However many addresses guess, one window PIN meets 20 wrong proofs and is drawn anew, and window
// PINs meet 60 in an hour; then the next waits for the user, whose word gives 20 more.
TEST_F(BudgetFixture, TheWindowsPinsMeetTwentyWrongProofsEachAndSixtyAnHour) {
  using std::chrono::minutes;
  ASSERT_FALSE(window_pin_waits(slot, false));
  draw = 1;
  issue_pin(slot);
  int checked = 0;
  std::vector<std::string> pins;
  auto guess = [&] {
    auto r = verify_pin_proof(slot, fresh(), "k", "n", bad);
    if (!r && r.error() == PinFailure::Mismatch) ++checked;
    auto st = pin_status(slot);
    if (st && (pins.empty() || pins.back() != st->pin)) pins.push_back(st->pin);
    return st;
  };
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(guess());
  EXPECT_EQ(pins, std::vector<std::string>{"000001"});
  EXPECT_FALSE(pin_status(slot)->wrong_pins_tried);
  draw = 2;
  auto after = guess();
  ASSERT_TRUE(after) << "the twentieth draws a new PIN";
  EXPECT_EQ(after->pin, "000002");
  EXPECT_TRUE(after->wrong_pins_tried) << "and the window says why";
  EXPECT_EQ(nlohmann::ordered_json(*after).dump(), R"({"pin":"000002","secondsRemaining":60,"wrongPinsTried":true})");
  EXPECT_EQ(verify_pin_proof(slot, fresh(), "k", "n", proof("000001", "n", "k")).error(), PinFailure::Mismatch)
      << "the old PIN is gone";
  ++checked;
  // The window shows a new PIN each time one expires; the hour counts over all of them.
  auto next_shown = [&](std::uint32_t shown, std::uint32_t after) {
    now += minutes(10);
    EXPECT_FALSE(pin_status(slot)) << "expired";
    draw = shown;
    issue_pin(slot);
    EXPECT_FALSE(pin_status(slot)->wrong_pins_tried);
    draw = after;
  };
  next_shown(3, 4);
  while (checked < 41) ASSERT_TRUE(guess()) << checked;
  next_shown(5, 6);
  while (checked < 59) ASSERT_TRUE(guess()) << checked;
  EXPECT_FALSE(guess()) << "the sixtieth within the hour: no PIN";
  EXPECT_EQ(checked, 60);
  EXPECT_EQ(pins, (std::vector<std::string>{"000001", "000002", "000003", "000004", "000005"}));
  EXPECT_EQ(verify_pin_proof(slot, fresh(), "k", "n", bad).error(), PinFailure::Expired);
  // The window asks again for a PIN: it waits for the user, also past the hour.
  now += minutes(61);
  EXPECT_TRUE(window_pin_waits(slot, false));
  EXPECT_FALSE(pin_status(slot));
  EXPECT_FALSE(window_pin_waits(slot, true)) << "the user's word";
  draw = 7;
  issue_pin(slot);
  draw = 8;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(guess()) << i << ": failures of the hour before count no more";
  EXPECT_EQ(pin_status(slot)->pin, "000008");
  EXPECT_TRUE(pin_status(slot)->wrong_pins_tried);
  EXPECT_TRUE(verify_pin_proof(slot, fresh(), "k", "n", proof("000008", "n", "k"))) << "the user's phone pairs";
}

// The lock-outs that end the guessing are told at most once a minute, with how many were not.
TEST_F(BudgetFixture, LockOutsAreToldAtMostOnceAMinute) {
  using std::chrono::seconds;
  std::vector<std::optional<std::uint64_t>> told;
  const std::vector<seconds> gaps = {seconds(0), seconds(1), seconds(30), seconds(28), seconds(1), seconds(120)};
  for (auto gap : gaps) {
    now += gap;
    told.push_back(lockout_notice_due(slot));
  }
  EXPECT_EQ(told, (std::vector<std::optional<std::uint64_t>>{0u, std::nullopt, std::nullopt, std::nullopt, 3u, 0u}));
}

TEST_F(BudgetFixture, OneProofIsCheckedPerAddressPerInterval) {
  issue_pin(slot);
  const auto right = proof("004242", "n", "k");
  EXPECT_EQ(verify_pin_proof(slot, "10.3.0.1", "k", "n", bad).error(), PinFailure::Mismatch);
  now += slot.rules.proof_interval - std::chrono::milliseconds(1);
  // Answered without a look at the PIN: neither the right proof pairs nor a wrong one counts.
  EXPECT_EQ(verify_pin_proof(slot, "10.3.0.1", "k", "n", right).error(), PinFailure::NotChecked);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(verify_pin_proof(slot, "10.3.0.1", "k", "n", bad).error(), PinFailure::NotChecked);
  EXPECT_EQ(slot.budget.strikes.failures, 1u);
  EXPECT_EQ(slot.pending->failed_by["10.3.0.1"], 1u);
  EXPECT_EQ(verify_pin_proof(slot, "10.3.0.2", "k", "n", bad).error(), PinFailure::Mismatch) << "another address";
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(verify_pin_proof(slot, "10.3.0.1", "k", "n", right)) << "the interval counts from the checked one";
}

TEST_F(BudgetFixture, AnAddressesFailuresLockItOutAlsoWhileNoPinIsShown) {
  using std::chrono::seconds;
  const std::string a = "10.4.0.1";
  const auto right = proof("004242", "n", "k");
  const std::vector<long> expected = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (long length : expected) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(fail_from(a), PinFailure::Expired) << length << " " << i;
    const auto began = now;
    auto asked = issue_phone_pin(slot, a);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), PinRefusal::LockedOut) << "nor may it ask for a PIN";
    // The user shows a PIN while the address is locked out: the address cannot try it.
    issue_pin(slot);
    now = began + seconds(length) - std::chrono::milliseconds(1);
    EXPECT_EQ(verify_pin_proof(slot, a, "k", "n", right).error(), PinFailure::NotChecked) << length;
    now += std::chrono::milliseconds(1) - slot.rules.proof_interval;
    slot.pending.reset();  // the user closes it
  }
  EXPECT_EQ(slot.budget.strikes.failures, 0u) << "no PIN was guessed at";
  EXPECT_EQ(slot.budget.by_address[a].strikes.failures, 45u);
  // A success from the address forgets what it did.
  issue_pin(slot);
  now += slot.rules.proof_interval;
  ASSERT_TRUE(verify_pin_proof(slot, a, "k", "n", right));
  EXPECT_FALSE(slot.budget.by_address.contains(a));
}

TEST_F(BudgetFixture, AnAddressesLockOutDropsThePinItAskedForAndNoOther) {
  struct Case {
    std::string asker;
    bool dropped;
  };
  for (const Case& c : {Case{"10.7.0.1", true}, Case{"10.7.0.2", false}}) {
    const std::string guesser = "10.7.0.1";
    slot.budget = {};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(fail_from(guesser), PinFailure::Expired) << c.asker;
    now += slot.rules.pin_interval;
    ASSERT_TRUE(issue_phone_pin(slot, c.asker)) << c.asker;
    EXPECT_EQ(fail_from(guesser), PinFailure::Mismatch) << c.asker << ": its fifth failure locks it out";
    EXPECT_EQ(pin_status(slot).has_value(), !c.dropped) << c.asker;
    slot.pending.reset();
  }
}

TEST_F(BudgetFixture, APhonesRequestTellsTheUserOfTheWindowsPinOncePerInterval) {
  issue_pin(slot);
  draw = 77;
  struct Case {
    std::string address;
    std::chrono::milliseconds after;
    std::optional<PinRefusal> want;  // none: a new PIN
  };
  const auto interval = slot.rules.pin_interval;
  const Case cases[] = {
      {"10.5.0.1", {}, PinRefusal::ShownInWindow},
      {"10.5.0.1", interval - std::chrono::milliseconds(1), PinRefusal::TooSoon},
      {"10.5.0.2", {}, PinRefusal::ShownInWindow},
      {"10.5.0.1", std::chrono::milliseconds(1), PinRefusal::ShownInWindow},
  };
  for (const auto& c : cases) {
    now += c.after;
    auto r = issue_phone_pin(slot, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error(), *c.want) << c.address;
    EXPECT_EQ(pin_status(slot)->pin, "004242");
  }
  // Once the user's PIN is gone, a phone's request gets one of its own again.
  slot.pending.reset();
  now += interval;
  auto own = issue_phone_pin(slot, "10.5.0.1");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "000077");
}

TEST_F(BudgetFixture, TheTableOfAddressesStaysSmallAndKeepsItsLockOuts) {
  issue_pin(slot);
  const auto right = proof("004242", "n", "k");
  const std::string locked_out = "10.6.0.1";
  for (int i = 0; i < 5; ++i) fail_from(locked_out);
  for (int i = 0; i < 5000; ++i) verify_pin_proof(slot, fresh(), "k", "n", bad);
  EXPECT_LE(slot.budget.by_address.size(), 4096u);
  EXPECT_EQ(verify_pin_proof(slot, locked_out, "k", "n", right).error(), PinFailure::NotChecked);
  // A table of lock-outs only: the newcomers share one entry, spaced and locked out as one address.
  slot.budget = {};
  std::vector<std::string> guessers;
  for (int i = 0; i < 4096; ++i) guessers.push_back(fresh());
  for (int round = 0; round < 5; ++round) {
    for (const auto& g : guessers) verify_pin_proof(slot, g, "k", "n", bad);
    now += slot.rules.proof_interval;
  }
  ASSERT_EQ(slot.budget.by_address.size(), 4096u);
  for (const auto& g : guessers) ASSERT_TRUE(slot.budget.by_address.at(g).strikes.locked(now)) << g;
  issue_pin(slot);
  EXPECT_EQ(verify_pin_proof(slot, guessers[0], "k", "n", right).error(), PinFailure::NotChecked) << "still locked out";
  EXPECT_EQ(verify_pin_proof(slot, fresh(), "k", "n", bad).error(), PinFailure::Mismatch) << "a newcomer is checked";
  EXPECT_EQ(verify_pin_proof(slot, fresh(), "k", "n", right).error(), PinFailure::NotChecked)
      << "and another within the interval is not";
  EXPECT_EQ(slot.budget.by_address.size(), 4096u);
  now += slot.rules.proof_interval;
  EXPECT_TRUE(verify_pin_proof(slot, fresh(), "k", "n", right)) << "the user's phone, once the interval is over";
}

TEST_F(BudgetFixture, OneAddressGetsOnePinPerInterval) {
  ASSERT_TRUE(issue_phone_pin(slot, "10.0.0.1"));
  draw = 1;
  now += slot.rules.pin_interval - std::chrono::milliseconds(1);
  auto again = issue_phone_pin(slot, "10.0.0.1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), PinRefusal::TooSoon);
  EXPECT_EQ(pin_status(slot)->pin, "004242") << "the refused request leaves the PIN as it was";
  EXPECT_TRUE(issue_phone_pin(slot, "10.0.0.2")) << "another address is not held back";
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(issue_phone_pin(slot, "10.0.0.1"));
  EXPECT_LE(slot.budget.last_pin_for.size(), 2u) << "addresses past their interval are forgotten";
}

// --- the total rate of requests -----------------------------------------------------------

TEST_F(SlotFixture, RequestsOfAllAddressesPassABurstThenOneAnIntervalTheRestFoldedIntoTheNext) {
  const auto interval = slot.rules.request_interval;
  int n = 0;
  auto ask = [&] { return issue_phone_pin(slot, "10.2.0." + std::to_string(++n)); };
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    int requests;                     // from fresh addresses
    int passed;
  };
  // A burst of five, then one per interval however many ask; a quiet spell gives the burst back.
  const std::vector<Step> steps = {
      {std::chrono::milliseconds(0), 40, 5},
      {interval / 2, 40, 0},
      {interval / 2, 40, 1},
      {interval, 40, 1},
      {interval * 10, 40, 5},
  };
  std::uint64_t folded = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].after;
    int passed = 0;
    for (int r = 0; r < steps[i].requests; ++r) {
      auto got = ask();
      if (got) {
        ++passed;
      } else {
        EXPECT_EQ(got.error(), PinRefusal::OverRate) << i;
        ++folded;
      }
    }
    EXPECT_EQ(passed, steps[i].passed) << "step " << i;
  }
  EXPECT_EQ(take_folded_requests(slot), folded);
  EXPECT_EQ(take_folded_requests(slot), 0u) << "told once";
}

TEST_F(SlotFixture, RequestsFoldedPastTheRateAreToldWhenItAllowsThoughNoRequestComesThen) {
  const auto interval = slot.rules.request_interval;
  int n = 0;
  auto ask = [&] { return issue_phone_pin(slot, "10.6.0." + std::to_string(++n)); };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ask());
  EXPECT_EQ(folded_telling_due(slot), std::nullopt) << "nothing folded yet";
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ask().error(), PinRefusal::OverRate);
  auto wait = folded_telling_due(slot);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, interval + std::chrono::milliseconds(1)) << "the rate's next turn";
  EXPECT_EQ(folded_telling_due(slot), std::nullopt) << "one telling at a time";
  now += *wait;
  EXPECT_EQ(take_folded_for_telling(slot), 10u);
  EXPECT_EQ(ask().error(), PinRefusal::OverRate) << "the telling took that turn";
  // A request shown before the telling tells what was folded: the telling then has nothing to say.
  ASSERT_TRUE(folded_telling_due(slot));
  now += interval;
  ASSERT_TRUE(ask());
  EXPECT_EQ(take_folded_requests(slot), 1u);
  EXPECT_EQ(take_folded_for_telling(slot), 0u);
}

TEST_F(SlotFixture, TheTotalRateIsTakenOnlyByRequestsTheirAddressLetsThrough) {
  // One address asking again and again takes one turn per its own interval, not the others' turns.
  ASSERT_TRUE(issue_phone_pin(slot, "10.3.0.1"));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(issue_phone_pin(slot, "10.3.0.1").error(), PinRefusal::TooSoon);
  for (int i = 2; i <= 5; ++i) EXPECT_TRUE(issue_phone_pin(slot, "10.3.0." + std::to_string(i))) << i;
  EXPECT_EQ(take_folded_requests(slot), 0u);
}

TEST_F(SlotFixture, TheWindowsPinPairsAtOnceWhileRequestsComePastTheRate) {
  issue_pin(slot);  // the user shows the PIN in the window
  for (int i = 0; i < 200; ++i)
    (void)issue_phone_pin(slot, "10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  EXPECT_GT(take_folded_requests(slot), 0u);
  EXPECT_EQ(pin_status(slot)->pin, "004242") << "no request replaced the user's PIN";
  EXPECT_TRUE(verify_pin_proof(slot, "10.9.9.9", "key", "n", proof("004242", "n", "key")));
}

}  // namespace
