// The link between the back end and its window host: frames survive any split of the byte stream,
// damaged frames are refused, and two ends writing large frames to each other never jam.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "platform/linux/window/window_channel.hpp"
#include "platform/linux/window/window_messages.hpp"

namespace {

using platform::linux_impl::encode_frame;
using platform::linux_impl::Frame;
using platform::linux_impl::FrameReader;
using platform::linux_impl::WindowChannel;

// A chunk of 1 cuts the stream at each byte, inside length prefixes too. The chunk of
// stream.size() hands over the five frames at once, so next() is called until it gives nothing.
TEST(WindowFrames, RoundTripWhateverTheSplit) {
  // The third frame passes its length, 16, because a plain C string would end at the leading NUL.
  // The others cover a frame without arguments, empty fields and a field of 1 MiB.
  const std::vector<Frame> frames = {
      {"quit"},
      {"emit", "layout-changed", "{\"a\":1}"},
      {"answer", "7", "1", std::string("\0bytes\0with\0nuls", 16)},
      {"eval", "", ""},
      {"emit", "big", std::string(1 << 20, 'x')},
  };
  std::string stream;
  for (const auto& f : frames) stream += encode_frame(f);
  for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4096), stream.size()}) {
    FrameReader r;
    std::vector<Frame> got;
    std::string error;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      // append() clamps at the end of the stream, so the last piece may be shorter than chunk.
      r.buffer.append(stream, i, chunk);
      while (auto f = r.next(&error)) got.push_back(std::move(*f));
      // Half a frame is no error: next() must give nothing and leave error empty until the rest
      // arrives.
      ASSERT_EQ(error, "") << "chunk " << chunk;
    }
    EXPECT_EQ(got, frames) << "chunk " << chunk;
    EXPECT_TRUE(r.buffer.empty());
  }
}

TEST(WindowFrames, DamagedFramesAreRefused) {
  // Lowest byte first: 7 becomes 07 00 00 00.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  struct Case {
    const char* what;
    std::string bytes;
    // The length prefix in the last three rows fits the bytes that follow, for example 7 for five
    // bytes plus "ab", so those errors come from inside a complete frame. The oversized row has no
    // body at all and must be refused on its prefix alone.
    const char* error;
  } cases[] = {
      {"empty body", u32(0), "frame of 0 bytes"},
      {"oversized body", u32(0x7fffffff), "frame of 2147483647 bytes"},
      {"field header cut", u32(3) + std::string("\x01\x00\x00", 3), "truncated field header"},
      {"field cut", u32(7) + std::string("\x01\x09\x00\x00\x00", 5) + "ab", "truncated field"},
      {"bytes after fields", u32(3) + std::string("\x00", 1) + "zz", "trailing bytes in frame"},
  };
  for (const auto& c : cases) {
    FrameReader r;
    r.buffer = c.bytes;
    std::string error;
    // An unfinished frame gives no result either, so the error text below is what proves a
    // refusal.
    EXPECT_FALSE(r.next(&error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// Runs the default main context until `done`: a jam is a hang for ctest's time-out.
template <class F>
void pump_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, FALSE);
}

TEST(WindowChannel, BothEndsWritingBigFramesAtOnceDoNotJam) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::vector<Frame> at_a, at_b;
  bool a_closed = false;
  // The callbacks hold references to the vectors and the flag, which are declared before the
  // channels and so outlive these pointers.
  auto a = std::make_shared<WindowChannel>(
      sv[0], [&](Frame f) { at_a.push_back(std::move(f)); }, [&] { a_closed = true; });
  auto b = std::make_shared<WindowChannel>(
      sv[1], [&](Frame f) { at_b.push_back(std::move(f)); }, [] {});
  a->start();
  b->start();
  // Far more than a socket buffer holds, sent by both sides before either reads.
  const std::string big(4 << 20, 'p');
  constexpr int kFrames = 8;
  // Eight frames of 4 MiB make 32 MiB each way, all accepted before the main context is first run.
  // A send that waited for the peer to read would hang here.
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(a->send({"emit", std::to_string(i), big, "after"}));
    ASSERT_TRUE(b->send({"invoke", std::to_string(i), big, "after"}));
  }
  // join() blocks this thread, so the worker's send has to finish without the main context
  // running. It also puts this frame behind the eight from b, which is why at_a.back() is the
  // answer.
  std::thread worker([&] { b->send({"answer", "from another thread"}); });
  worker.join();
  pump_until([&] { return at_a.size() == kFrames + 1 && at_b.size() == kFrames; });
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(at_b[i], (Frame{"emit", std::to_string(i), big, "after"}));
    EXPECT_EQ(at_a[i], (Frame{"invoke", std::to_string(i), big, "after"}));
  }
  EXPECT_EQ(at_a.back(), (Frame{"answer", "from another thread"}));

  // The peer going away reaches the other end, and later sends say so.
  b->close();
  b.reset();
  // The closing is noticed while the context runs, so wait for the callback before testing send().
  pump_until([&] { return a_closed; });
  EXPECT_FALSE(a->send({"emit", "late", ""}));
}

TEST(WindowMessages, WindowOptionsMenusAndDialogsRoundTrip) {
  namespace msg = platform::linux_impl::window_messages;
  platform::WindowOptions o;
  o.label = "main";
  o.url = "index.html";
  o.title = "Vorpane";
  o.width = 330;
  o.height = 550;
  o.visible = false;
  o.resizable = false;
  o.decorations = false;
  o.always_on_top = true;
  o.external = true;
  auto back = msg::options_from_json(msg::options_json(o));
  // A field that options_json left out would be missing from both texts and still compare equal,
  // so the lines below check some fields directly.
  EXPECT_EQ(msg::options_json(back), msg::options_json(o));
  EXPECT_TRUE(back.external);
  // A message without the key reads as not external.
  EXPECT_FALSE(msg::options_from_json(R"({"label":"main"})").external);
  EXPECT_FALSE(back.visible);
  EXPECT_TRUE(back.always_on_top);
  EXPECT_EQ(back.height, 550);

  using K = platform::MenuEntryKind;
  std::vector<platform::Submenu> menu{
      {"Vorpane", {{K::about, {}}, {K::item, {"preferences", "Settings…", "CmdOrCtrl+,"}}}},
      {"Window", {{K::minimize, {}}, {K::close_window, {}}}}};
  EXPECT_EQ(msg::menu_json(msg::menu_from_json(msg::menu_json(menu))), msg::menu_json(menu));
  EXPECT_EQ(msg::menu_from_json(msg::menu_json(menu))[0].entries[1].item.accelerator, "CmdOrCtrl+,");

  platform::FileDialogOptions d{"Pick", "/tmp", {{"Images", {"png", "jpg"}}}, false, true};
  auto db = msg::dialog_from_json(msg::dialog_json(d));
  EXPECT_EQ(db.filters.at(0).extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_TRUE(db.multiple);

  for (auto k : {platform::WindowEventKind::close_requested, platform::WindowEventKind::page_unloading,
                 platform::WindowEventKind::theme_changed})
    EXPECT_EQ(msg::event_kind(msg::event_name(k)), k);
  // An unknown name gives an empty result, not some default kind.
  EXPECT_FALSE(msg::event_kind("exploded"));
}

}  // namespace
