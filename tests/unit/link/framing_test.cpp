// A phone's sealed frames as the session reads them: every way an envelope may be written gives the
// message the phone sealed (the usual form is opened where it lies, any other through the full
// reader), and every broken envelope its reader's error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/framing.hpp"
#include "support/noise_channel.hpp"

namespace {

using namespace phone_link;

using testing_support::channel;

std::string sealed(NoiseTransport& t, const std::string& inner) {
  std::vector<std::uint8_t> ct(inner.size() + 16);
  auto n = t.write_message(ByteView(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()), ct);
  return base64_encode(ByteView(ct.data(), *n));
}

// What a frame gave: the message's type and id, "more", or the error's text.
std::string outcome(const Intake& in) {
  if (std::holds_alternative<Incomplete>(in)) return "more";
  if (auto* e = std::get_if<WsError>(&in)) return "error " + e->text();
  const auto& m = std::get<ClientMessage>(in);
  auto* press = std::get_if<ButtonPress>(&m);
  return press ? "press " + press->id + " " + press->button_id : std::string(message_type(m));
}

constexpr const char* kPress = R"({"type":"button.press","id":"b7","buttonId":"3f2a9c1e-7d4b-4e8a-9b1c-2f6d8e0a4c5b"})";
constexpr const char* kPressed = "press b7 3f2a9c1e-7d4b-4e8a-9b1c-2f6d8e0a4c5b";

TEST(Framing, EveryFormOfAnEnvelopeOpensToTheSealedMessage) {
  // {data} stands for the Base64 text of the sealed press.
  const std::vector<std::string> forms = {
      R"({"type":"noise.frame","id":"","data":"{data}"})",
      R"({"type":"noise.frame","id":"frame-1","data":"{data}"})",
      R"({"type":"noise.frame","id":"","data":"{data}","more":false})",
      R"({"id":"","type":"noise.frame","data":"{data}"})",
      R"({"data":"{data}","id":"x","type":"noise.frame"})",
      R"( { "type" : "noise.frame" , "id" : "" , "data" : "{data}" } )",
      R"({"type":"noise.frame","id":"a\"b\\c\u00e9","data":"{data}"})",
      R"({"type":"noise.frame","id":"é","data":"{data}"})",
      R"({"type":"noise.frame","id":"","data":"{data}"}
)",
  };
  // Ids of three lengths: Base64 texts with no, two and one padding signs.
  for (std::string id : {"b7", "b77", "b777"}) {
    const std::string inner = R"({"type":"button.press","id":")" + id + R"(","buttonId":"x-1"})";
    for (const auto& form : forms) {
      SCOPED_TRACE(form + " " + id);
      auto [desktop, phone] = channel(7);
      std::string text = form;
      text.replace(text.find("{data}"), 6, sealed(phone, inner));
      std::vector<std::uint8_t> joined;
      EXPECT_EQ(outcome(decrypt_client_msg(desktop, text, joined)), "press " + id + " x-1");
      EXPECT_TRUE(joined.empty());
    }
  }
}

TEST(Framing, PiecesAreJoinedInOrderWhicheverWayEachIsWritten) {
  const std::string press = kPress;
  const std::string first = press.substr(0, 20), second = press.substr(20);
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain);
    auto [desktop, phone] = channel(7);
    std::vector<std::uint8_t> joined;
    auto piece1 = plain ? R"({"type":"noise.frame","id":"","data":")" + sealed(phone, first) + R"(","more":true})"
                        : R"({"more":true,"type":"noise.frame","id":"","data":")" + sealed(phone, first) + R"("})";
    EXPECT_EQ(outcome(decrypt_client_msg(desktop, piece1, joined)), "more");
    EXPECT_EQ(joined.size(), first.size());
    auto piece2 = R"({"type":"noise.frame","id":"","data":")" + sealed(phone, second) + R"("})";
    EXPECT_EQ(outcome(decrypt_client_msg(desktop, piece2, joined)), kPressed);
  }
}

TEST(Framing, BrokenEnvelopesGiveTheirReadersErrors) {
  struct Case {
    std::string text;  // {data}: a sealed press
    std::string want;
  };
  const std::vector<Case> cases = {
      // Not canonical Base64: the last symbol carries stray bits; a length no Base64 text has.
      {R"({"type":"noise.frame","id":"","data":"AB=="})",
       "error noise: base64 noise.frame: " + base64_decode("AB==").error()},
      {R"({"type":"noise.frame","id":"","data":"ABC="})",
       "error noise: base64 noise.frame: " + base64_decode("ABC=").error()},
      {R"({"type":"noise.frame","id":"","data":"A=BC"})",
       "error noise: base64 noise.frame: " + base64_decode("A=BC").error()},
      {R"({"type":"noise.frame","id":"","data":"ABC"})",
       "error noise: base64 noise.frame: invalid length 3: not a multiple of 4"},
      {R"({"type":"noise.frame","id":"","data":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
       "error noise: decrypt_client_msg.read_message(ct_len=24, buf_len=24) failed: decrypt error: authentication "
       "failed"},
      {R"({"type":"noise.frame","id":"","data":"AAAA"})",
       "error noise: decrypt_client_msg.read_message(ct_len=3, buf_len=3) failed: ciphertext shorter than its tag"},
      {R"({"type":"noise.frame","id":"","data":"{data}"}x)", ""},
      {R"({"type":"noise.frame","id":"","data":"{data}","more":1})", ""},
      {R"({"type":"noise.frame","id":"","data":"{data}","more":true,"more":true})", ""},
      {R"({"type":"noise.frame","data":"{data}"})", ""},
      {R"({"type":"layout.fetch","id":"f"})", "error noise: expected noise.frame after handshake, got f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [desktop, phone] = channel(7);
    std::string text = c.text;
    if (auto at = text.find("{data}"); at != std::string::npos) text.replace(at, 6, sealed(phone, kPress));
    std::vector<std::uint8_t> joined;
    std::string got = outcome(decrypt_client_msg(desktop, text, joined));
    if (c.want.empty()) {
      // Refused by the full reader: its own words, as for any message that is not JSON of its shape.
      auto read = parse_client_message(text);
      ASSERT_FALSE(read) << got;
      EXPECT_EQ(got, "error serialize: " + read.error());
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_TRUE(joined.empty());
    EXPECT_EQ(desktop.recv_nonce(), 0u);  // nothing opened, nothing used up
  }
}

}  // namespace
