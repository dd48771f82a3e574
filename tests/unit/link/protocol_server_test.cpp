// Messages to phones: `type` first, members in order, and what each kind leaves out.
#include <gtest/gtest.h>

#include <regex>

#include "link/messages.hpp"

namespace {

using namespace phone_link;

// Sets only the text members and `page_id`; `position`, `icon`, `show_label` and the remaining
// optionals keep their defaults. That is why the expected text has position 0, a null icon and
// showLabel false, but no `subLabel` or `missingPlugin`.
ButtonDef button(std::string id) {
  ButtonDef b;
  b.id = std::move(id);
  b.page_id = "p";
  b.label = "L";
  b.action_type = "t";
  b.action_value = "v";
  return b;
}

TEST(ServerMessage, ExactText) {
  // The text of button("b"), spliced into the layout.full and layout.patch rows, so both kinds are
  // held to the same button text.
  const std::string kButton =
      R"({"id":"b","pageId":"p","position":0,"label":"L","icon":null,"actionType":"t","actionValue":"v","showLabel":false})";
  struct Row {
    ServerMessage message;
    std::string expected;
  };
  // Near-identical rows pin what is left out: `showLabels` and `more` appear only when true, while
  // `connected` is written even when false. Absent `pages` vanish, but an empty list is written as
  // []. SharedLayout puts its escaped id between two ready-made pieces, so a"b comes out as a\"b.
  const Row rows[] = {
      {AuthOk{"1", "tok", "srv", "Desk \"A\"", "abcd"},
       R"({"type":"auth.ok","id":"1","sessionToken":"tok","serverId":"srv","desktopName":"Desk \"A\"","desktopNoisePub":"abcd"})"},
      {AuthFail{"2", "pin_mismatch"}, R"({"type":"auth.fail","id":"2","reason":"pin_mismatch"})"},
      {PairAck{"3"}, R"({"type":"pair.ack","id":"3"})"},
      {LayoutFull{"4", {button("b")}, 2, 3, false, std::nullopt},
       R"({"type":"layout.full","id":"4","buttons":[)" + kButton + R"(],"cols":2,"rows":3})"},
      {LayoutFull{"4", {}, 8, 8, true, std::vector<Page>{}},
       R"({"type":"layout.full","id":"4","buttons":[],"cols":8,"rows":8,"showLabels":true,"pages":[]})"},
      {LayoutFull{"4", {}, 1, 1, false, std::vector<Page>{{"default-1x1", "1", 0}}},
       R"({"type":"layout.full","id":"4","buttons":[],"cols":1,"rows":1,"pages":[{"id":"default-1x1","name":"1","position":0}]})"},
      {LayoutPatch{"push-x", {button("b"), button("b")}},
       R"({"type":"layout.patch","id":"push-x","buttons":[)" + kButton + "," + kButton + "]}"},
      {ErrorReply{"", "bad_json", "EOF while parsing a value at line 1 column 0"},
       R"({"type":"error","id":"","code":"bad_json","message":"EOF while parsing a value at line 1 column 0"})"},
      {ObsUpdate{"push-y", false}, R"({"type":"obs.update","id":"push-y","connected":false})"},
      {ObsUpdate{"push-y", true}, R"({"type":"obs.update","id":"push-y","connected":true})"},
      {NoiseResp{"", "AAAA"}, R"({"type":"noise.resp","id":"","data":"AAAA"})"},
      {NoiseFrameOut{"", "AA==", false}, R"({"type":"noise.frame","id":"","data":"AA=="})"},
      {NoiseFrameOut{"", "AA==", true}, R"({"type":"noise.frame","id":"","data":"AA==","more":true})"},
      {Toast{"t", "hello\n", std::nullopt, std::nullopt}, R"({"type":"toast","id":"t","message":"hello\n"})"},
      {Toast{"t", "m", std::nullopt, std::string("com.x")},
       R"({"type":"toast","id":"t","message":"m","pluginId":"com.x"})"},
      {Toast{"t", "m", std::string("success"), std::string("com.x")},
       R"({"type":"toast","id":"t","message":"m","tone":"success","pluginId":"com.x"})"},
      {Popover{"p", "b", {PopoverRow{"l", "v", std::nullopt, std::nullopt, 0.5, std::nullopt, std::nullopt}}},
       R"({"type":"popover","id":"p","buttonId":"b","rows":[{"label":"l","value":"v","ratio":0.5}]})"},
      {Popover{"p", "b", {}}, R"({"type":"popover","id":"p","buttonId":"b","rows":[]})"},
      {SharedLayout{"a\"b", nullptr, R"({"type":"layout.full","id":)", R"(,"buttons":[],"cols":1,"rows":1})"},
       R"({"type":"layout.full","id":"a\"b","buttons":[],"cols":1,"rows":1})"},
  };
  // The comparison is on raw text, not parsed JSON, so a change in member order, spacing or number
  // format fails here too.
  for (const auto& r : rows) EXPECT_EQ(write_server_message(r.message), r.expected);
}

TEST(ServerMessage, ErrorRepliesKeepTheRequestId) {
  // The id given to make_error comes back unchanged, which lets a phone match the failure to its
  // request.
  auto e = make_error("req-9", error_code::exec_error, "hotkey: no such key");
  EXPECT_EQ(write_server_message(e),
            R"({"type":"error","id":"req-9","code":"exec_error","message":"hotkey: no such key"})");
  EXPECT_EQ(write_server_message(make_error("7", error_code::not_found, error_text::button_not_found("b1"))),
            R"({"type":"error","id":"7","code":"not_found","message":"button b1 not found"})");
  // A binary frame carries no request id, so the id is empty; it is still written as "" rather
  // than left out.
  EXPECT_EQ(write_server_message(make_error("", error_code::bad_frame, std::string(error_text::binary_frame))),
            R"({"type":"error","id":"","code":"bad_frame","message":"binary frames not accepted"})");
}

TEST(ServerMessage, PushIdsAreFreshVersion4Uuids) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // regex_match needs the whole string to fit, so extra text at either end fails.
  const std::regex shape("push-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = push_id(), b = push_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
