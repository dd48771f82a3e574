/*
 * Drives the tray code against a backend that puts nothing on screen. build_tray decodes the icon
 * images and passes the backend a specification, which the fake keeps, so the tests can call its
 * on_menu and on_event callbacks as a desktop would. The effects are then read from the main
 * window's call log, the application's events and the fake's own fields. Those callbacks are
 * usable only after a successful build.
 */
#include <gtest/gtest.h>

#include "app/tray.hpp"
#include "fake_application.hpp"

namespace {

using desktop_test::ExitCalled;
using desktop_test::FakeApplication;
using platform::TrayEvent;
using platform::TrayEventKind;

// The two failure flags are read at the moment of the call, so a test can set them before the
// build or between two calls on a living icon.
struct FakeTray : platform::TrayBackend {
  struct Icon : platform::TrayIcon {
    // Ownership of the icon passes to the tested code, so its state lives in the backend, where
    // the test can still reach it. The icon must not be used once that backend is gone.
    FakeTray& owner;
    explicit Icon(FakeTray& o) : owner(o) {}
    util::Result<void> set_visible(bool v) override {
      // Logged ahead of the refusal check, so a refused request still counts as one that arrived.
      owner.visibility_calls.push_back(v);
      if (owner.refuse_visibility) return std::string("no host");
      owner.shown = v;
      return {};
    }
    bool visible() const override { return owner.shown; }
  };
  util::Result<platform::RgbaImage> decode_png(const std::uint8_t* data, std::size_t size) override {
    decoded_bytes.push_back(size);
    // The length is tested first so that the second byte is read only when it exists. That byte is
    // `P` in the PNG signature, and nothing further is examined.
    if (size < 8 || data[1] != 'P') return std::string("not a PNG");
    // The size is the running number of the decode call, not a real dimension: the first image is
    // 1 by 1, the sixth 6 by 6. A test can thus tell from an image's width when it was decoded.
    return platform::RgbaImage{int(decoded_bytes.size()), int(decoded_bytes.size()), {}};
  }
  util::Result<std::unique_ptr<platform::TrayIcon>> create(platform::TraySpec s) override {
    // Stored before the failure check, so an empty `spec.id` proves that create() was never
    // reached, not merely that it failed.
    spec = std::move(s);
    if (fail_create) return std::string("no status notifier host");
    return std::unique_ptr<platform::TrayIcon>(std::make_unique<Icon>(*this));
  }
  platform::TraySpec spec;
  std::vector<std::size_t> decoded_bytes;
  bool fail_create = false, refuse_visibility = false, shown = true;
  std::vector<bool> visibility_calls;
};

struct Tray : ::testing::Test {
  // `main` is the same object that app.window("main") returns, so the calls made by the tray code
  // land in it.
  Tray() { main = app.add_window("main"); }
  FakeApplication app;
  FakeTray backend;
  std::shared_ptr<desktop_test::FakeWindow> main;
};

TEST_F(Tray, BuildsTheIconWithItsThreeItems) {
  ASSERT_TRUE(app::tray::build_tray(app, backend));
  std::vector<std::size_t> sizes;
  for (auto png : app::tray::embedded_icon_set()) sizes.push_back(png.size());
  EXPECT_EQ(backend.decoded_bytes, sizes);  // every image of the set, in its order
  ASSERT_EQ(backend.spec.icons.size(), sizes.size());
  // The last decode call has the highest number, so this width shows that the images were passed
  // on in decoding order.
  EXPECT_EQ(backend.spec.icons.back().width, int(sizes.size()));
  EXPECT_EQ(backend.spec.id, "com.vorpane.desktop");
  EXPECT_EQ(backend.spec.icon_name, "com.vorpane.desktop");  // the installed icon's name
  EXPECT_EQ(backend.spec.tooltip, "Vorpane");
  ASSERT_EQ(backend.spec.menu.size(), 3u);
  EXPECT_EQ(backend.spec.menu[0].id, "show");
  EXPECT_EQ(backend.spec.menu[0].text, "Show Vorpane");
  EXPECT_EQ(backend.spec.menu[1].id, "settings");
  EXPECT_EQ(backend.spec.menu[1].text, "Settings\xE2\x80\xA6");
  EXPECT_EQ(backend.spec.menu[1].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(backend.spec.menu[2].id, "quit");
  EXPECT_EQ(backend.spec.menu[2].text, "Quit");
}

// Small enough to decode at start in no time: each image is an RGBA PNG at its own size.
TEST_F(Tray, EmbeddedIconSetIsPreScaledRgbaPngs) {
  const std::uint32_t want[] = {16, 22, 24, 32, 48, 64};
  auto set = app::tray::embedded_icon_set();
  ASSERT_EQ(set.size(), std::size(want));
  for (std::size_t i = 0; i < set.size(); ++i) {
    auto png = set[i];
    // The 8 signature bytes and the 25 bytes of the IHDR chunk make 33, so the fixed offsets read
    // below, up to 28, are in range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_LT(png.size(), 16u * 1024);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG");
    // PNG stores integers with the highest byte first: 0, 0, 0, 22 reads as 22. The casts come
    // before the shifts because a byte would otherwise be promoted to a signed int, which a shift
    // by 24 can overflow.
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
             png[at + 3];
    };
    EXPECT_EQ(be32(16), want[i]);  // IHDR width
    EXPECT_EQ(be32(20), want[i]);  // IHDR height
    EXPECT_EQ(png[24], 8);         // bit depth
    EXPECT_EQ(png[25], 6);         // RGBA
    EXPECT_EQ(png[28], 0);         // not interlaced
  }
}

TEST_F(Tray, AnIconThatDoesNotDecodeLeavesNoTrayAndLaterCallsDoNothing) {
  // Nine bytes pass the fake's length check, so it is the second byte, 2 instead of `P`, that gets
  // this image refused.
  const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto good = app::tray::embedded_icon_set().front();
  const std::span<const std::uint8_t> set[] = {good, junk};
  // One bad image after a good one is enough to give up the tray, yet the build reports success. A
  // failure in create() is treated differently and is returned to the caller.
  ASSERT_TRUE(app::tray::build_tray(app, backend, set));
  EXPECT_TRUE(backend.spec.id.empty());  // nothing was created
  app::tray::set_visible(app, false);
  EXPECT_TRUE(backend.visibility_calls.empty());
}

TEST_F(Tray, CreationFailureAbortsTheBuild) {
  backend.fail_create = true;
  auto r = app::tray::build_tray(app, backend);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no status notifier host");
}

TEST_F(Tray, HidingAndShowingKeepsOneIcon) {
  ASSERT_TRUE(app::tray::build_tray(app, backend));
  app::tray::set_visible(app, false);
  EXPECT_FALSE(backend.shown);
  app::tray::set_visible(app, true);
  EXPECT_TRUE(backend.shown);
  backend.refuse_visibility = true;
  app::tray::set_visible(app, false);  // logged, the icon keeps its state
  EXPECT_TRUE(backend.shown);
  // The third entry is the refused request: it reached the icon, but `shown` stayed true.
  EXPECT_EQ(backend.visibility_calls, (std::vector<bool>{false, true, false}));
}

TEST_F(Tray, MenuItemsAct) {
  ASSERT_TRUE(app::tray::build_tray(app, backend));
  main->visible = false;
  backend.spec.on_menu("show");
  // The two items raise the window in different orders: this one focuses before it unminimises,
  // the settings item afterwards. The comparison is exact, so reordering either path fails here.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "set_focus", "unminimize"}));
  main->calls.clear();
  backend.spec.on_menu("settings");
  EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(app.events().events(), (std::vector<std::pair<std::string, std::string>>{{"open-settings", "null"}}));
  backend.spec.on_menu("preferences");  // the application menu's item means nothing here
  EXPECT_EQ(app.events().events().size(), 1u);
  try {
    backend.spec.on_menu("quit");
    // Reached only if the callback returned normally, as the fake exit leaves by exception.
    FAIL() << "quit did not end the program";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 0);
  }
}

TEST_F(Tray, OnlyAPrimaryActivationShowsTheWindow) {
  ASSERT_TRUE(app::tray::build_tray(app, backend));
  using platform::ButtonState;
  using platform::MouseButton;
  struct Case {
    TrayEvent event;
    bool shows;
  } cases[] = {
      {{TrayEventKind::click, MouseButton::left, ButtonState::up}, true},
      {{TrayEventKind::click, MouseButton::left, ButtonState::down}, false},
      {{TrayEventKind::click, MouseButton::right, ButtonState::up}, false},
      {{TrayEventKind::click, MouseButton::middle, ButtonState::up}, false},
      {{TrayEventKind::double_click, MouseButton::left, ButtonState::up}, false},
      {{TrayEventKind::enter, MouseButton::left, ButtonState::up}, false},
      {{TrayEventKind::move, MouseButton::left, ButtonState::up}, false},
      {{TrayEventKind::leave, MouseButton::left, ButtonState::up}, false},
      {{TrayEventKind::activate, MouseButton::middle, ButtonState::up}, true},
  };
  for (const auto& c : cases) {
    // The log accumulates across cases, so without this the first event that shows the window
    // would make the later ones look as if they did too.
    main->calls.clear();
    backend.spec.on_event(c.event);
    EXPECT_EQ(!main->calls.empty(), c.shows) << static_cast<int>(c.event.kind);
  }
}

}  // namespace
