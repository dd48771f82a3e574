// Phone messages as the desktop reads them: every failure text a phone can be sent, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/messages.hpp"

namespace {

using namespace phone_link;

// The ten kinds in the exact order the parser lists them in its "unknown variant" text. The
// expectations splice this in whole, so adding, renaming or reordering a kind in the parser must
// be mirrored here or each unknown-kind case fails.
const std::string kKinds =
    "`auth.handshake`, `auth.reconnect`, `pair.request`, `device.metrics`, `layout.fetch`, `button.press`, "
    "`layout.upsert`, `layout.delete`, `noise.init`, `noise.frame`";

// One row of the tables below. Inputs are raw bytes rather than checked text, so a row may hold
// broken UTF-8 such as \xFF, a bare control character or a truncated message.
struct Case {
  std::string input;
  std::string expected;  // failure text; "" when the message reads
};

// Folds both results of the parser into one string so a single comparison covers success and
// failure. A failure with an empty text would therefore pass for a success, and the parsed values
// are not looked at here; the ReadsEveryField test does that.
std::string outcome(const std::string& text) {
  auto r = parse_client_message(text);
  return r ? std::string() : r.error();
}

// Holds no state. It exists so that the Envelope, Fields and ArrayForm tables can all run through
// the same test body.
class ClientMessageText : public testing::TestWithParam<Case> {};

// The input is printed on failure because Case has no printer of its own, and the parameter index
// alone would not tell which message broke.
TEST_P(ClientMessageText, Exact) {
  EXPECT_EQ(outcome(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

const std::string kFetch = R"({"type":"layout.fetch","id":"a")";  // 31 bytes, without the closing brace

// Which failure wins depends on reading order. A bad kind is reported at once, even when broken
// JSON follows it, and a wrong `id` type beats a trailing `x`. Before the kind is known, other
// values must still be valid JSON. A wrong scalar kind is counted through its last byte (`5` gives
// column 9), but an opening bracket is not consumed, so `[` at byte 9 gives column 8. A repeated
// `type` ends at byte 29 when a colon follows; following whitespace or a closing brace is counted
// too, giving 39 instead of 38. Invalid UTF-8 is noticed at the closing quote.
INSTANTIATE_TEST_SUITE_P(
    Envelope, ClientMessageText,
    testing::Values(
        Case{R"({"id":"a","type":"layout.fetch"})", ""},
        Case{R"({"type":"layout.fetch","id":"a","Type":"x","buttonId":5})", ""},
        Case{R"({"type":"layout.fetch"})", "missing field `id`"},
        Case{R"({"id":"a"})", "missing field `type` at line 1 column 10"},
        Case{"{\"id\":\"a\"\n }", "missing field `type` at line 2 column 2"},
        Case{R"({"type":"layout.fetch","id":1})", "invalid type: integer `1`, expected a string"},
        Case{R"({"type":"layout.fetch","id":null})", "invalid type: null, expected a string"},
        Case{R"({"type":"Layout.Fetch","id":"a"})",
             "unknown variant `Layout.Fetch`, expected one of " + kKinds + " at line 1 column 22"},
        Case{R"({"type":"la\u0079out.fetch","id":"a"})", ""},
        Case{R"({"type":"a\"b","id":})", "unknown variant `a\"b`, expected one of " + kKinds + " at line 1 column 14"},
        Case{R"({"type":"nope","id":)", "unknown variant `nope`, expected one of " + kKinds + " at line 1 column 14"},
        Case{R"({"type":5,"id":"a"})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        Case{R"({"type":-1.5e1})",
             "invalid type: floating point `-15.0`, expected variant identifier at line 1 column 14"},
        Case{R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        Case{R"({"type": {},"id":"a"})", "invalid type: map, expected variant identifier at line 1 column 9"},
        Case{R"({"type":[]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
        Case{R"({"type":tru})", "expected ident at line 1 column 12"},
        Case{R"({"type":"layout.fetch","type":"layout.fetch","id":"a"})", "duplicate field `type` at line 1 column 29"},
        Case{R"({"type":"layout.fetch","id":"a","type" :1})", "duplicate field `type` at line 1 column 39"},
        Case{R"({"type":"layout.fetch","id":"a","type"})", "duplicate field `type` at line 1 column 39"},
        Case{R"({"id":[1,{"x":]})", "expected value at line 1 column 15"},
        Case{"true", "invalid type: boolean `true`, expected internally tagged enum ClientMessage at line 1 column 4"},
        Case{" null ", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 5"},
        Case{"\"hi\"", "invalid type: string \"hi\", expected internally tagged enum ClientMessage at line 1 column 4"},
        Case{"-7", "invalid type: integer `-7`, expected internally tagged enum ClientMessage at line 1 column 2"},
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{" \t\r\n", "EOF while parsing a value at line 2 column 0"}, Case{"x", "expected value at line 1 column 1"},
        Case{"{", "EOF while parsing an object at line 1 column 1"},
        Case{R"({"type":"layout.fetch",})", "trailing comma at line 1 column 24"},
        Case{R"({"type":"layout.fetch" "id":"a"})", "expected `,` or `}` at line 1 column 24"},
        Case{R"({"type" "layout.fetch"})", "expected `:` at line 1 column 9"},
        Case{R"({type:1})", "key must be a string at line 1 column 2"},
        Case{R"({"type":"layout.fetch","id":"a)", "EOF while parsing a string at line 1 column 30"},
        Case{R"({"type":"layout.fetch","id":)", "EOF while parsing a value at line 1 column 28"},
        Case{R"({"type":"layout.fetch","id":["a")", "EOF while parsing a list at line 1 column 32"},
        Case{R"({"type":"layout.fetch","id":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 40"},
        Case{R"({"type":"layout.fetch","id":"\x"})", "invalid escape at line 1 column 31"},
        Case{R"({"type":"layout.fetch","id":"a","n":01})", "invalid number at line 1 column 38"},
        Case{R"({"type":"layout.fetch","id":"a","n":1e999})", "number out of range at line 1 column 41"},
        Case{"{\"type\":\"layout.fetch\",\"id\":\"\xFF\"}", "invalid unicode code point at line 1 column 31"},
        Case{"{\"type\":\"layout.fetch\",\"id\":\"a\tb\"}",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 31"},
        Case{R"({"type":"layout.fetch","id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 35"},
        Case{R"({"type":"layout.fetch","id":"\ud800"})", "unexpected end of hex escape at line 1 column 36"},
        Case{R"({"type":"layout.fetch","id":"a"}x)", "trailing characters at line 1 column 33"},
        Case{"{\"type\":\"layout.fetch\",\"id\":\"a\"}\n", ""},
        Case{"{\"type\":\"layout.fetch\",\"id\":\"a\"} \r\n\t", ""},
        Case{"{\"type\":\"layout.fetch\",\"id\":\"a\"}\n}", "trailing characters at line 2 column 1"},
        Case{R"({"type":"layout.fetch","id":1}x)", "invalid type: integer `1`, expected a string"},
        Case{R"({"type":"layout.fetch","id":"a"}{)", "trailing characters at line 1 column 33"}));

// Fields are checked as they arrive, so a null `buttonId` fails on its type before its duplicate
// is seen, whereas a null `deviceName` is valid, counts as present and makes the second one a
// duplicate. Missing fields are looked for at the end, `id` before `buttonId`. Keys that do not
// belong to the kind are skipped whatever their type, even when repeated. An enum may be a string
// or a map with one key and a null value. `more` may be left out but not be null. A button may
// also come as an array of up to 13 elements.
INSTANTIATE_TEST_SUITE_P(
    Fields, ClientMessageText,
    testing::Values(
        Case{R"({"type":"button.press","id":"a","buttonId":"x","buttonId":"y"})", "duplicate field `buttonId`"},
        Case{R"({"type":"button.press","id":"a","buttonId":null,"buttonId":"y"})",
             "invalid type: null, expected a string"},
        Case{R"({"type":"pair.request","id":"a","deviceName":null,"deviceName":"y"})", "duplicate field `deviceName`"},
        Case{R"({"type":"button.press","id":"a","buttonId":"x","z":1,"z":[2]})", ""},
        Case{R"({"type":"button.press","id":"a"})", "missing field `buttonId`"},
        Case{R"({"type":"button.press"})", "missing field `id`"},
        Case{R"({"type":"button.press","buttonid":"x","id":"a"})", "missing field `buttonId`"},
        Case{R"({"type":"pair.request","id":"p","platform":null,"screenWidth":390})", ""},
        Case{R"({"type":"pair.request","id":"p","screenWidth":true})", "invalid type: boolean `true`, expected f64"},
        Case{R"({"type":"pair.request","id":"p","screenWidth":"390"})", "invalid type: string \"390\", expected f64"},
        Case{R"({"type":"pair.request","id":"p","platform":"IOS"})",
             "unknown variant `IOS`, expected `ios` or `android`"},
        Case{R"({"type":"pair.request","id":"p","platform":{"ios":null}})", ""},
        Case{R"({"type":"pair.request","id":"p","platform":{"ios":1}})", "invalid type: integer `1`, expected unit"},
        Case{R"({"type":"pair.request","id":"p","platform":{"ios":null,"android":null}})",
             "invalid value: map, expected map with a single key"},
        Case{R"({"type":"pair.request","id":"p","platform":7})", "invalid type: integer `7`, expected string or map"},
        Case{R"({"type":"pair.request","id":"p","landscapeOrientation":"up"})",
             "unknown variant `up`, expected `left` or `right`"},
        Case{R"({"type":"pair.request","id":"p","pubkey":5,"deviceName":null})", ""},
        Case{R"({"type":"auth.reconnect","id":"r","pubkey":"k","deviceName":5})", ""},
        Case{R"({"type":"auth.handshake","id":"h","pubkey":"k","nonce":"n"})", "missing field `pinHmac`"},
        Case{
            R"({"type":"device.metrics","id":"m","screenWidth":1,"screenHeight":2,"safeAreaTop":0,"safeAreaRight":0,"safeAreaBottom":0,"safeAreaLeft":0})",
            "missing field `landscapeOrientation`"},
        Case{
            R"({"type":"device.metrics","id":"m","screenWidth":390.5,"screenHeight":844,"safeAreaTop":47,"safeAreaRight":0,"safeAreaBottom":34,"safeAreaLeft":0,"landscapeOrientation":"left"})",
            ""},
        Case{
            R"({"type":"device.metrics","id":"m","screenWidth":1,"screenHeight":2,"safeAreaTop":0,"safeAreaRight":0,"safeAreaBottom":0,"safeAreaLeft":0,"landscapeOrientation":null})",
            "invalid type: null, expected string or map"},
        Case{R"({"type":"noise.frame","id":"","data":"AA=="})", ""},
        Case{R"({"type":"noise.frame","id":"","data":"AA==","more":null})", "invalid type: null, expected a boolean"},
        Case{R"({"type":"noise.frame","id":"","data":"AA==","more":1})",
             "invalid type: integer `1`, expected a boolean"},
        Case{R"({"type":"layout.upsert","id":"u","button":null})", "invalid type: null, expected struct ButtonDef"},
        Case{R"({"type":"layout.upsert","id":"u","button":{"id":"b","position":0,"label":"","actionType":"t"}})",
             "missing field `actionValue`"},
        Case{
            R"({"type":"layout.upsert","id":"u","button":{"id":"b","position":0.5,"label":"","actionType":"t","actionValue":""}})",
            "invalid type: floating point `0.5`, expected i32"},
        Case{
            R"({"type":"layout.upsert","id":"u","button":{"id":"b","position":0,"label":"","actionType":"t","actionValue":"","popoverRows":[{"label":"l"}]}})",
            "missing field `value`"},
        Case{
            R"({"type":"layout.upsert","id":"u","button":["b",null,0,"L",null,null,null,"t","v",false,null,null,null,1]})",
            "invalid length 14, expected 13 elements in sequence"},
        Case{R"({"type":"layout.delete","id":"d","buttonId":"b"})", ""},
        Case{R"({"type":"noise.init","id":"","data":"xyz"})", ""}));

// A message may also be an array: the kind first, then the field values by position. Reported
// lengths leave out the kind, so `["layout.fetch"]` has length 0. Trailing optional values may be
// dropped: a handshake names 16 elements in its failure text, yet four are enough because the
// required ones come first, and three fail. Extra elements are refused, unlike unknown keys in the
// object form. Syntax and kind failures keep their position here as well.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, ClientMessageText,
    testing::Values(Case{R"(["layout.fetch","1"])", ""},
                    Case{R"(["layout.fetch"])",
                         "invalid length 0, expected struct variant ClientMessage::LayoutFetch with 1 element"},
                    Case{R"(["button.press","1"])",
                         "invalid length 1, expected struct variant ClientMessage::ButtonPress with 2 elements"},
                    Case{R"(["device.metrics","m",1,2,3,4,5])",
                         "invalid length 6, expected struct variant ClientMessage::DeviceMetrics with 8 elements"},
                    Case{R"(["auth.handshake","h","k","mac"])",
                         "invalid length 3, expected struct variant ClientMessage::AuthHandshake with 16 elements"},
                    Case{R"(["auth.handshake","h","k","mac","n"])", ""},
                    Case{R"(["layout.fetch","1","2"])", "invalid length 2, expected 1 element in sequence"},
                    Case{R"(["noise.frame","i","d"])", ""}, Case{R"(["noise.frame","i","d",true])", ""},
                    Case{R"(["noise.frame","i","d",null])", "invalid type: null, expected a boolean"},
                    Case{R"(["noise.frame","i","d",true,1])", "invalid length 4, expected 3 elements in sequence"},
                    Case{R"(["pair.request","p",null,390])", ""},
                    Case{R"([])", "missing field `type` at line 1 column 2"},
                    Case{"[ \n ]", "missing field `type` at line 2 column 2"},
                    Case{R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
                    Case{R"(["nope",)", "unknown variant `nope`, expected one of " + kKinds + " at line 1 column 7"},
                    Case{R"(["layout.fetch","1",])", "trailing comma at line 1 column 21"},
                    Case{R"(["layout.fetch","1")", "EOF while parsing a list at line 1 column 19"},
                    Case{R"(["layout.fetch" "1"])", "expected `,` or `]` at line 1 column 17"},
                    Case{R"(["layout.fetch","1"] x)", "trailing characters at line 1 column 22"},
                    Case{R"([,"layout.fetch"])", "expected value at line 1 column 2"}));

// Guards against unbounded recursion on hostile depth: 127 open levels are accepted and the 128th
// is refused. The limit has to hold for values that are skipped as well as for those that are
// kept.
TEST(ClientMessage, NestingLimitCountsTheMessageAsTheFirstLevel) {
  const std::string head = R"({"type":"layout.fetch","id":"a","x":)";
  // The message's own brace is level 1, so 126 brackets inside it reach exactly 127 levels and
  // still read.
  EXPECT_EQ(outcome(head + std::string(126, '[') + std::string(126, ']') + "}"), "");
  // One bracket more is level 128. The head is 36 bytes long, so the 127th bracket sits at column
  // 36 + 127 = 163, where the failure is reported.
  EXPECT_EQ(outcome(head + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 163");
  // The array form's first element is the kind, which is never read as a nested value.
  EXPECT_EQ(outcome(std::string(1'000'000, '[')),
            "invalid type: sequence, expected variant identifier at line 1 column 1");
  // Here the deep value comes before any `type`, so it is read while the kind is still unknown,
  // and the limit must apply there too. Five bytes of head plus 127 brackets give column 132.
  EXPECT_EQ(outcome("{\"x\":" + std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 132");
  // Depth plays no part here: the brace at column 17 opens an object, and the next brace stands
  // where a key is required, so reading stops at column 18.
  EXPECT_EQ(outcome("[\"layout.fetch\"," + std::string(1'000'000, '{')), "key must be a string at line 1 column 18");
}

// Checks that values land in the right members, which the text tables cannot show. `pubkey` comes
// before `type` to prove that fields read ahead of the kind are kept.
TEST(ClientMessage, ReadsEveryField) {
  auto m = parse_client_message(
      R"({"pubkey":"ab","type":"auth.handshake","id":"h1","pinHmac":"mac","nonce":"n","deviceName":"Phone",)"
      R"("screenWidth":390,"screenHeight":844.5,"safeAreaTop":47,"safeAreaRight":0,"safeAreaBottom":-1e1,)"
      R"("safeAreaLeft":0,"landscapeOrientation":"right","platform":"android","modelName":" Pixel ",)"
      R"("osVersion":"14","clientVersion":"2.1"})");
  // Must stop the test on failure, because the next line dereferences the result. The reference
  // taken there points into `m`, so `m` has to outlive it.
  ASSERT_TRUE(m) << m.error();
  const auto& h = std::get<AuthHandshake>(*m);
  EXPECT_EQ(h.id, "h1");
  EXPECT_EQ(h.pubkey, "ab");
  EXPECT_EQ(h.pin_hmac, "mac");
  EXPECT_EQ(h.nonce, "n");
  EXPECT_EQ(h.device_name, "Phone");
  // An integer in the JSON is accepted for a floating point field.
  EXPECT_EQ(h.device.screen_width, 390.0);
  EXPECT_EQ(h.device.screen_height, 844.5);
  // Exponent and sign are both applied: -1e1 becomes -10.0, and negative insets are not refused.
  EXPECT_EQ(h.device.safe_area_bottom, -10.0);
  EXPECT_EQ(h.device.landscape_orientation, LandscapeOrientation::right);
  EXPECT_EQ(h.device.platform, Platform::android);
  // Surrounding spaces are kept; the parser does not trim text.
  EXPECT_EQ(h.device.model_name, " Pixel ");
  EXPECT_EQ(h.device.client_version, "2.1");
  // These helpers take the whole variant, so callers can get the kind and id without knowing which
  // alternative it holds.
  EXPECT_EQ(message_type(*m), "auth.handshake");
  EXPECT_EQ(message_id(*m), "h1");

  auto pair = parse_client_message(R"({"type":"pair.request","id":"p","platform":null,"screenWidth":390})");
  ASSERT_TRUE(pair);
  const auto& p = std::get<PairRequest>(*pair);
  // An explicit null reads as an empty optional, the same state that the omitted `deviceName`
  // leaves below.
  EXPECT_FALSE(p.device.platform);
  EXPECT_EQ(p.device.screen_width, 390.0);
  EXPECT_FALSE(p.device_name);

  auto arr = parse_client_message(R"(["layout.fetch","1"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(std::get<LayoutFetch>(*arr).id, "1");

  // By position the values are `id`, `data` and `more`. An empty id is accepted for frames.
  auto frame = parse_client_message(R"(["noise.frame","","ZGF0YQ==",true])");
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::get<NoiseFrame>(*frame).more);
  // The payload stays as the text that was sent; parsing does not decode it.
  EXPECT_EQ(std::get<NoiseFrame>(*frame).data, "ZGF0YQ==");

  // Covers nested structs: a button inside the message and a list of rows inside the button.
  auto up = parse_client_message(
      R"({"type":"layout.upsert","id":"u","button":{"id":"b","pageId":"p","position":-1,"label":"L","actionType":"t","actionValue":"v","popoverRows":[{"label":"a","value":"b","ratio":1}]}})");
  ASSERT_TRUE(up) << up.error();
  const auto& b = std::get<LayoutUpsert>(*up).button;
  // Position is a signed integer, so -1 is valid, while the Fields table shows that 0.5 is not.
  EXPECT_EQ(b.position, -1);
  EXPECT_EQ(b.page_id, "p");
  // Stops before the optional list is dereferenced and indexed.
  ASSERT_TRUE(b.popover_rows);
  EXPECT_EQ((*b.popover_rows)[0].ratio, 1.0);
}

// The byte overload must give the same values and the same failure texts as the string one.
TEST(ClientMessage, BytesReadLikeText) {
  const std::string text = R"({"type":"button.press","id":"7","buttonId":"b\u00e9"})";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto m = parse_client_message(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<ButtonPress>(*m).button_id, "b\xC3\xA9");
  // 0xC3 opens a two-byte sequence, but a quote follows it. The byte is at column 10, and the
  // failure is reported at the closing quote, column 11.
  std::vector<std::uint8_t> bad = {'{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 0xC3, '"', '}'};
  EXPECT_EQ(parse_client_message(std::span<const std::uint8_t>(bad)).error(),
            "invalid unicode code point at line 1 column 11");
}

}  // namespace
