// Paired phones and the stored preferences through the dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/i18n.hpp"
#include "command_fixture.hpp"

namespace {

using commands_test::error;
using commands_test::ok;

// Runs the device and preference commands through the fixture's dispatcher against a temporary
// database, checking side effects as well as answers. Device rows are planted with SQL and live
// sessions are written straight into the link state's map. A test then calls a command and
// compares the answer with the phone channels, the connected list, the stored settings and the UI
// events. Channels and events are used up by reading, so each look covers only what happened since
// the one before.
class DeviceCommands : public commands_test::CommandsTest {
 protected:
  // `disconnected` is spliced in as bare SQL text, so it has to be digits; nullptr stores NULL, a
  // phone that never disconnected. The name is derived from the key: "W" is stored as "nW".
  void device(const std::string& key, long long paired, const char* disconnected) {
    sql("INSERT INTO devices (pubkey, name, paired_at, last_disconnected_at) VALUES ('" + key + "', 'n" + key + "', " +
        std::to_string(paired) + ", " + (disconnected ? disconnected : "NULL") + ")");
  }
  // Joins the pubkeys in answer order, so one-letter keys turn a list's order into a short string.
  // The answer must be an ok one, since an error's text is not JSON.
  static std::string keys(const commands_test::Answer& a) {
    std::string out;
    for (const auto& d : nlohmann::json::parse(a.text)) out += d["pubkey"].get<std::string>();
    return out;
  }
  // Adds the live entry alone, without a device row, so a key such as "ghost" can be connected but
  // not paired.
  void connect(const std::string& key) {
    auto& c = state_->connected();
    phone_link::ConnectedDevice d;
    d.pubkey = key;
    d.addr = "127.0.0.1:5000";
    c.by_pubkey[key] = d;  // nothing else touches the map in these tests
  }
  // The list comes from a coroutine, so it is spawned on the runtime's io context while the test
  // thread blocks on the future.
  std::size_t connected_count() {
    return boost::asio::co_spawn(runtime_.io(), phone_link::connected_devices(*state_), boost::asio::use_future)
        .get()
        .size();
  }
};

TEST_F(DeviceCommands, ListedNeverDisconnectedFirstThenMostRecent) {
  EXPECT_EQ(call("paired_devices"), ok("[]"));
  device("W", 100, nullptr);
  device("X", 50, "500");
  device("Y", 10, "900");
  device("Z", 200, nullptr);
  device("V", 300, "500");
  auto list = call("paired_devices");
  // Z and W never disconnected and go by pairing time, 200 before 100. Y follows with 900, then V
  // and X tie at 500 and the later pairing, 300 against 50, goes first.
  EXPECT_EQ(keys(list), "ZWYVX");
  // Parsing into ordered_json keeps the members as they were sent, so their order is checked too.
  // A NULL disconnect time leaves the member out.
  EXPECT_EQ(nlohmann::ordered_json::parse(list.text)[0].dump(), R"({"pubkey":"Z","name":"nZ","pairedAt":200})");
  EXPECT_EQ(nlohmann::ordered_json::parse(list.text)[2].dump(),
            R"({"pubkey":"Y","name":"nY","pairedAt":10,"lastDisconnectedAt":900})");
}

TEST_F(DeviceCommands, ForgetDeletesDropsTheSessionEntryAndEndsTheSession) {
  device("W", 100, nullptr);
  device("X", 50, "500");
  connect("W");
  connect("ghost");
  struct Case {
    std::string payload;
    commands_test::Answer listed;  // pubkeys of the answer, or the error
    std::vector<std::string> forgotten;
    std::size_t connected;
    std::vector<std::string> events;  // the window hears of a phone that left the connected list
  };
  const std::vector<std::string> left{"mobile-disconnected"};
  // The cases share one database and build on each other. "w" and " W" match nothing, yet are
  // still announced as forgotten; "W" loses its row and its entry, taking the connected count from
  // 2 to 1. "ghost" has only an entry, so its second round finds nothing to drop and emits no
  // event.
  const Case cases[] = {
      {R"({"pubkey":"w"})", ok("WX"), {"w"}, 2, {}},
      {R"({"pubkey":" W"})", ok("WX"), {" W"}, 2, {}},
      {R"({"pubkey":"W"})", ok("X"), {"W"}, 1, left},
      {R"({"pubkey":"ghost"})", ok("X"), {"ghost"}, 0, left},
      {R"({"pubkey":"ghost"})", ok("X"), {"ghost"}, 0, {}},
      {R"({})",
       error("invalid args `pubkey` for command `forget_paired_device`: command forget_paired_device missing required "
             "key pubkey"),
       {},
       0,
       {}},
      {R"({"pubkey":1})",
       error("invalid args `pubkey` for command `forget_paired_device`: invalid type: integer `1`, expected a string"),
       {},
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = call("forget_paired_device", c.payload);
    if (c.listed.ok) {
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(keys(r), c.listed.text);
    } else {
      EXPECT_EQ(r, c.listed);
    }
    // One snapshot serves both checks, because a second look would find the channels already
    // drained.
    auto s = phones();
    EXPECT_EQ(s.forgotten, c.forgotten);
    EXPECT_EQ(s.layout_changed, 0);
    EXPECT_EQ(connected_count(), c.connected);
    EXPECT_EQ(events(), c.events);
  }
}

class PreferenceCommands : public commands_test::CommandsTest {
 protected:
  // The locale outlives the fixture, so without this a later test in the same process could start
  // in Japanese.
  ~PreferenceCommands() override { i18n::set_locale("en"); }
};

TEST_F(PreferenceCommands, TrayVisibleIsFalseOnlyForExactlyFalse) {
  struct Case {
    const char* stored;
    bool visible;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"false", false}, Case{"False", true}, Case{"0", true}, Case{"", true},
                        Case{"true", true}}) {
    // Each case starts without a row, which lets the nullptr case test the default and keeps it
    // apart from a stored empty string.
    sql("DELETE FROM settings WHERE key = 'tray_visible'");
    if (c.stored) set("tray_visible", c.stored);
    EXPECT_EQ(call("get_tray_visible"), ok(c.visible ? "true" : "false")) << (c.stored ? c.stored : "no row");
  }
}

TEST_F(PreferenceCommands, SetLanguageStoresTheCodeAndSwitchesTheBackEnd) {
  struct Case {
    std::string tag;
    commands_test::Answer answer;
    std::string stored;  // afterwards
    std::string current;
  };
  // Order matters: the refused tags must leave the "ja" of the cases before them in place. Case
  // and the region after "-" or "_" are dropped, so "EN_us" gives "en", but "english" is no match
  // and a leading space is not trimmed.
  const Case cases[] = {
      {"ko-KR", ok("null"), "ko", "ko"},
      {"EN_us", ok("null"), "en", "en"},
      {"JA", ok("null"), "ja", "ja"},
      {"JA", ok("null"), "ja", "ja"},
      {"fr", error("unsupported language"), "ja", "ja"},
      {"english", error("unsupported language"), "ja", "ja"},
      {"", error("unsupported language"), "ja", "ja"},
      {"-ko", error("unsupported language"), "ja", "ja"},
      {" ko", error("unsupported language"), "ja", "ja"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(call("set_language", R"({"language":")" + c.tag + R"("})"), c.answer);
    // Comparing with a one-element list also shows that storing a language again replaces the row.
    EXPECT_EQ(rows("SELECT value FROM settings WHERE key = 'language'"), (std::vector<std::string>{c.stored}));
    EXPECT_EQ(i18n::current_locale(), c.current);
  }
  EXPECT_EQ(call("set_language", R"({"language":null})"),
            error("invalid args `language` for command `set_language`: invalid type: null, expected a string"));
  // Nothing above drained the channels or events, so these two looks cover all the calls of the
  // test.
  EXPECT_EQ(layout_signals(), 0);
  EXPECT_TRUE(events().empty());
}

}  // namespace
