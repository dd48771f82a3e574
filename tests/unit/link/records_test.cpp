// Buttons, pages, popover rows and device records: what reads, what fails, and the exact JSON written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/value.hpp"
#include "link/records.hpp"

namespace {

using namespace phone_link;

// The button read and written back, or the failure text.
std::string round_trip(const std::string& text, json::Source src = json::Source::argument) {
  // Failures come back as text in the same string as a success, so one table can hold both. The
  // "parse: " prefix keeps a syntax error apart from a failure of the reader itself.
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().text();
  auto b = read_button_def(doc->root(), src);
  if (!b) return b.error().text();
  return to_json(*b);
}

// Has no braces, so that a row can append members before closing the object. Appending
// `,"position":1`, for instance, makes a second `position` and gives the duplicate error.
const std::string kMinimal = R"("id":"b","position":0,"label":"L","actionType":"t","actionValue":"v")";
// What the minimal button becomes when written: `icon` turns up as null and `showLabel` as false
// although neither was in the input.
const std::string kMinimalOut =
    R"({"id":"b","position":0,"label":"L","icon":null,"actionType":"t","actionValue":"v","showLabel":false})";

TEST(ButtonDefJson, ReadingRules) {
  struct Row {
    std::string input;
    std::string expected;
  };
  // The integer rows straddle the 32-bit range: 2147483648 is one above the maximum and
  // -2147483649 one below the minimum. The array rows read members by position; the first nine
  // elements are required and the last four may be missing, so nine pass and eight fail. A null
  // `missingPlugin` or `popoverRows` counts as absent, while false and [] are kept and written.
  // Unknown keys are skipped, and names must match exactly, so `page_id` and `PageId` set nothing.
  const Row rows[] = {
      {"{" + kMinimal + "}", kMinimalOut},
      {R"({"id":"b","position":0,"label":"","actionType":"t","actionValue":"v"})",
       R"({"id":"b","position":0,"label":"","icon":null,"actionType":"t","actionValue":"v","showLabel":false})"},
      {R"({"id":"b","label":"L","actionType":"t","actionValue":"v"})", "missing field `position`"},
      {"{" + kMinimal + R"(,"position":1})", "duplicate field `position`"},
      {R"({"id":"b","position":1.5,"label":"L","actionType":"t","actionValue":"v"})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"id":"b","position":1.0,"label":"L","actionType":"t","actionValue":"v"})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"id":"b","position":2147483648,"label":"L","actionType":"t","actionValue":"v"})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"b","position":-2147483649,"label":"L","actionType":"t","actionValue":"v"})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"id":"b","position":-1,"label":"L","actionType":"t","actionValue":"v"})",
       R"({"id":"b","position":-1,"label":"L","icon":null,"actionType":"t","actionValue":"v","showLabel":false})"},
      {"{" + kMinimal + R"(,"pageId":null,"subLabel":null,"icon":null,"toggleIcon":null,"categoryKey":null})",
       kMinimalOut},
      {"{" + kMinimal + R"(,"showLabel":null})", "invalid type: null, expected a boolean"},
      {"{" + kMinimal + R"(,"color":"red","extra":[1,{"a":null}],"page_id":"p","PageId":"p"})", kMinimalOut},
      {"{" + kMinimal + R"(,"label":"again"})", "duplicate field `label`"},
      {"{" + kMinimal + R"(,"missingPlugin":null})", kMinimalOut},
      {"{" + kMinimal + R"(,"missingPlugin":false})",
       R"({"id":"b","position":0,"label":"L","icon":null,"actionType":"t","actionValue":"v","showLabel":false,"missingPlugin":false})"},
      {"{" + kMinimal + R"(,"popoverRows":null})", kMinimalOut},
      {"{" + kMinimal + R"(,"popoverRows":[]})",
       R"({"id":"b","position":0,"label":"L","icon":null,"actionType":"t","actionValue":"v","showLabel":false,"popoverRows":[]})"},
      {"{" + kMinimal + R"(,"popoverRows":"x"})", "invalid type: string \"x\", expected a sequence"},
      {"{" + kMinimal + R"(,"popoverRows":[1]})", "invalid type: integer `1`, expected struct PopoverRow"},
      {"{" + kMinimal + R"(,"popoverRows":[{"label":"a","value":"b"},{"label":"a"}]})", "missing field `value`"},
      {"{" + kMinimal + R"(,"icon":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"b","position":0,"label":"L","actionType":"t","actionValue":null})",
       "invalid type: null, expected a string"},
      {R"("b")", "invalid type: string \"b\", expected struct ButtonDef"},
      {R"(["b",null,0,"L",null,null,null,"t","v"])", kMinimalOut},
      {R"(["b","p",3,"L","s","i","g","t","v",true,"c",false,[["l","v",null,null,2,null,null]]])",
       R"({"id":"b","pageId":"p","position":3,"label":"L","subLabel":"s","icon":"i","toggleIcon":"g","actionType":"t",)"
       R"("actionValue":"v","showLabel":true,"categoryKey":"c","missingPlugin":false,"popoverRows":[{"label":"l","value":"v","ratio":2.0}]})"},
      {R"(["b",null,0,"L",null,null,null,"t"])", "invalid length 8, expected struct ButtonDef with 13 elements"},
      {R"(["b",null,0,"L",null,null,null,"t","v",false,null,null,null,1])",
       "invalid length 14, expected fewer elements in array"},
      {R"(["b",null,0,"L",null,null,null,"t","v",null])", "invalid type: null, expected a boolean"},
  };
  for (const auto& r : rows) EXPECT_EQ(round_trip(r.input), r.expected) << r.input;
  // The same 14-element array fails for either source, but the source picks the wording, so a
  // caller that passes the wrong one changes the text a user or phone sees.
  EXPECT_EQ(round_trip(R"(["b",null,0,"L",null,null,null,"t","v",false,null,null,null,1])", json::Source::message),
            "invalid length 14, expected 13 elements in sequence");
}

TEST(ButtonDefJson, MinimalButtonReadsWithEverythingOptionalAbsent) {
  auto doc = json::parse("{" + kMinimal + "}");
  ASSERT_TRUE(doc);
  auto b = read_button_def(doc->root(), json::Source::argument);
  ASSERT_TRUE(b);
  // Members not set here stay at their defaults, so the equality also shows that reading leaves
  // `position` at 0 and every optional empty.
  ButtonDef expected;
  expected.id = "b";
  expected.label = "L";
  expected.action_type = "t";
  expected.action_value = "v";
  EXPECT_EQ(*b, expected);
}

TEST(ButtonDefJson, WritesEveryMemberInOrder) {
  // Sets every member, optionals included, so the expected text fixes the full order, with
  // `pageId` straight after `id` and `popoverRows` last.
  ButtonDef b;
  b.id = "x\"1";
  b.page_id = "p";
  b.position = 7;
  b.label = "Play";
  b.sub_label = "sub";
  b.icon = "phosphor:play|#fff";
  b.toggle_icon = "phosphor:pause";
  b.action_type = "media";
  b.action_value = "play_pause";
  b.show_label = true;
  b.category_key = "media";
  b.missing_plugin = true;
  // All seven row members are set as well, since a row leaves out those that are absent and their
  // order would otherwise go unchecked.
  PopoverRow r;
  r.label = "CPU";
  r.value = "12%";
  r.type = "bar";
  r.badge = "!";
  r.ratio = 0.125;
  r.right_label = "r";
  r.color = "#f00";
  b.popover_rows = std::vector<PopoverRow>{r};
  EXPECT_EQ(to_json(b),
            R"({"id":"x\"1","pageId":"p","position":7,"label":"Play","subLabel":"sub","icon":"phosphor:play|#fff",)"
            R"("toggleIcon":"phosphor:pause","actionType":"media","actionValue":"play_pause","showLabel":true,)"
            R"("categoryKey":"media","missingPlugin":true,"popoverRows":[{"label":"CPU","value":"12%","type":"bar",)"
            R"("badge":"!","ratio":0.125,"rightLabel":"r","color":"#f00"}]})");
}

// Phones and stored layouts read these texts as they are: members in this order, a missing icon
// as null, every other missing member left out.
TEST(ButtonDefJson, WrittenTextIsFixed) {
  // Builds the minimal button and lets the row's own lambda change it, so each row shows just the
  // members that differ. The generic parameter accepts lambdas with and without captures.
  auto button = [](auto&& set) {
    ButtonDef b;
    b.id = "b";
    b.label = "L";
    b.action_type = "t";
    b.action_value = "v";
    set(b);
    return b;
  };
  // The values are positional: label, value, type, badge, ratio, right label, color. The second
  // row leaves gaps in the middle to show that absent members drop out without a null, and its
  // negative ratio is written unchanged.
  PopoverRow bare{"a", "b", {}, {}, {}, {}, {}};
  PopoverRow some{"c", "d", "bar", std::nullopt, -0.5, std::nullopt, "#0f0"};
  struct Row {
    ButtonDef in;
    std::string out;
  };
  const Row rows[] = {
      {button([](ButtonDef& b) { b.icon = "i"; }),
       R"({"id":"b","position":0,"label":"L","icon":"i","actionType":"t","actionValue":"v","showLabel":false})"},
      {button([](ButtonDef& b) {
         b.toggle_icon = "g";
         // An empty string is a present value, so `categoryKey` is written as ""; only an unset
         // optional is left out.
         b.category_key = "";
         b.position = -3;
       }),
       R"({"id":"b","position":-3,"label":"L","icon":null,"toggleIcon":"g","actionType":"t","actionValue":"v",)"
       R"("showLabel":false,"categoryKey":""})"},
      {button([](ButtonDef& b) {
         b.label = "a\n\x01\"\\\xE2\x96\xB6";
         b.sub_label = "";
         b.page_id = "p";
       }),
       R"({"id":"b","pageId":"p","position":0,"label":"a\n\u0001\"\\)"
       "\xE2\x96\xB6"
       R"(","subLabel":"","icon":null,"actionType":"t","actionValue":"v","showLabel":false})"},
      {button([&](ButtonDef& b) {
         b.show_label = true;
         b.missing_plugin = false;
         b.popover_rows = std::vector<PopoverRow>{bare, some};
       }),
       R"({"id":"b","position":0,"label":"L","icon":null,"actionType":"t","actionValue":"v","showLabel":true,)"
       R"("missingPlugin":false,"popoverRows":[{"label":"a","value":"b"},)"
       R"({"label":"c","value":"d","type":"bar","ratio":-0.5,"color":"#0f0"}]})"},
  };
  // The expected list is joined from the rows' own texts, so the list writer must give exactly the
  // single-button form with bare commas between.
  std::string all = "[";
  for (const auto& r : rows) {
    EXPECT_EQ(to_json(r.in), r.out);
    // The string holds just the bracket, size 1, before the first row, so no comma is put there;
    // each later row gets one.
    all += (all.size() > 1 ? "," : "") + r.out;
  }
  std::vector<ButtonDef> list;
  for (const auto& r : rows) list.push_back(r.in);
  EXPECT_EQ(to_json(list), all + "]");
  EXPECT_EQ(to_json(std::vector<ButtonDef>{}), "[]");
}

// Works like round_trip for a single popover row: parse failure, reader failure or rewritten row,
// all as one string.
std::string row_outcome(const std::string& text, json::Source src = json::Source::argument) {
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().text();
  auto r = read_popover_row(doc->root(), src);
  if (!r) return r.error().text();
  return to_json(*r);
}

TEST(PopoverRowJson, ReadingAndWriting) {
  // An integer is accepted for `ratio` and comes back as 1.0, since the member is held as a
  // double.
  EXPECT_EQ(row_outcome(R"({"label":"a","value":"b","ratio":1})"), R"({"label":"a","value":"b","ratio":1.0})");
  EXPECT_EQ(row_outcome(R"({"label":"a","ratio":1})"), "missing field `value`");
  // Input order doesn't matter, nulls count as absent and the unknown `x` is skipped, so only the
  // two required members are left, in their fixed order.
  EXPECT_EQ(
      row_outcome(
          R"({"value":"b","label":"a","type":null,"badge":null,"ratio":null,"rightLabel":null,"color":null,"x":1})"),
      R"({"label":"a","value":"b"})");
  EXPECT_EQ(row_outcome(R"({"label":"a","value":"b","ratio":"1"})"), "invalid type: string \"1\", expected f64");
  // The repeated member has the same value both times and still fails: the key alone decides.
  EXPECT_EQ(row_outcome(R"({"label":"a","value":"b","type":"t","type":"t"})"), "duplicate field `type`");
  // In array form 0.5 is fifth, the ratio, and "c" is seventh, the color; the nulls between them
  // only hold places.
  EXPECT_EQ(row_outcome(R"(["a","b",null,null,0.5,null,"c"])"), R"({"label":"a","value":"b","ratio":0.5,"color":"c"})");
  // A row array needs all seven elements, unlike a button array, whose trailing optional elements
  // may be missing.
  EXPECT_EQ(row_outcome(R"(["a","b",null,null,0.5,null])"),
            "invalid length 6, expected struct PopoverRow with 7 elements");
  EXPECT_EQ(row_outcome(R"(["a","b",null,null,0.5,null,null,null])", json::Source::message),
            "invalid length 8, expected 7 elements in sequence");
  // JSON has no NaN, so a set ratio that can't be written becomes null instead of vanishing. Read
  // back, that null means no ratio.
  PopoverRow nan_row;
  nan_row.label = "a";
  nan_row.value = "b";
  nan_row.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json(nan_row), R"({"label":"a","value":"b","ratio":null})");
}

TEST(PageJson, WritesIdNamePosition) {
  // The position is signed, so -1 is written as it is, and the list keeps the order of the vector.
  EXPECT_EQ(to_json(std::vector<Page>{{"default-2x3", "1", 0}, {"u", "2", -1}}),
            R"([{"id":"default-2x3","name":"1","position":0},{"id":"u","name":"2","position":-1}])");
}

TEST(DeviceJson, OmitsAbsentMembers) {
  ConnectedDevice c;
  c.pubkey = "ab";
  c.addr = "192.168.1.23:51734";
  c.connected_at = 1700000000;
  EXPECT_EQ(to_json(c), R"({"pubkey":"ab","addr":"192.168.1.23:51734","connectedAt":1700000000})");
  // The members of the nested `device` are written flat into the outer object. They are doubles,
  // so 390 appears as 390.0.
  c.device.screen_width = 390;
  c.device.screen_height = 844.5;
  // Infinity is treated like NaN: the member stays, with null as its value.
  c.device.safe_area_top = std::numeric_limits<double>::infinity();
  c.device.landscape_orientation = LandscapeOrientation::left;
  c.device.platform = Platform::ios;
  c.device.os_version = "17.1";
  EXPECT_EQ(
      to_json(c),
      R"({"pubkey":"ab","addr":"192.168.1.23:51734","connectedAt":1700000000,"screenWidth":390.0,)"
      R"("screenHeight":844.5,"safeAreaTop":null,"landscapeOrientation":"left","platform":"ios","osVersion":"17.1"})");

  // A `paired_at` of 0 is a value and is written; the optional members are not, because they are
  // unset.
  PairedDevice p;
  p.pubkey = "ab";
  p.name = "Phone";
  p.paired_at = 0;
  EXPECT_EQ(to_json(p), R"({"pubkey":"ab","name":"Phone","pairedAt":0})");
  // For a paired device the platform is free text, so an unknown word is written unchanged. The
  // other two records use the Platform enum.
  p.platform = "weird";
  p.model_name = "m";
  p.os_version = "o";
  p.last_disconnected_at = 5;
  EXPECT_EQ(
      to_json(p),
      R"({"pubkey":"ab","name":"Phone","pairedAt":0,"platform":"weird","modelName":"m","osVersion":"o","lastDisconnectedAt":5})");

  DeviceInfo d;
  d.device_name = "device";
  d.addr = "10.0.0.2:1";
  EXPECT_EQ(to_json(d), R"({"deviceName":"device","addr":"10.0.0.2:1"})");
  // Zero is a real inset once set, so it is written as 0.0; only an unset member is left out.
  d.device.safe_area_left = 0;
  d.device.platform = Platform::android;
  d.device.model_name = "Pixel";
  EXPECT_EQ(
      to_json(d),
      R"({"deviceName":"device","addr":"10.0.0.2:1","safeAreaLeft":0.0,"platform":"android","modelName":"Pixel"})");
}

TEST(DeviceText, TrimToOption) {
  // No text, empty text and pure white space all end as no value, so callers need to check for one
  // kind of absence only.
  EXPECT_EQ(trim_to_option(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_to_option(std::string("   \t\n")), std::nullopt);
  EXPECT_EQ(trim_to_option(std::string("")), std::nullopt);
  // Only the ends are trimmed; the space inside "Pixel 8" stays.
  EXPECT_EQ(trim_to_option(std::string("  Pixel 8 ")), "Pixel 8");
  // Ideographic and no-break spaces are white space too; other characters are kept.
  EXPECT_EQ(trim_to_option(std::string("\xE3\x80\x80\xC2\xA0iPhone\xE3\x80\x80")), "iPhone");
  // The two-byte letter stands at both ends, so nothing may be cut, and the spaces behind it must
  // stay as well. Trimming has to go by whole characters, not single bytes.
  EXPECT_EQ(trim_to_option(std::string("\xC3\xA9 x \xC3\xA9")), "\xC3\xA9 x \xC3\xA9");
  // A lower bound is all that can be checked, and it relies on the machine's clock being roughly
  // right.
  EXPECT_GT(unix_now(), 1'600'000'000);
}

}  // namespace
