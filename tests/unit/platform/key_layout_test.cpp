// The keys that type a character on a compositor's layout, worked out from keymaps that XKB compiles
// from the system's layout data: a plain key before a shifted one, AltGr where the layout puts a
// character there, keys of the layout the user types in when the keymap has several, and no key where
// that layout lacks it (or, with none known, where two layouts disagree).
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/linux/input/input_sources.hpp"
#include "platform/linux/input/key_layout.hpp"
#include "platform/linux/input/keysym_keys.hpp"

namespace {

using platform::linux_impl::active_layout;
using platform::linux_impl::char_keysym;
using platform::linux_impl::InputSources;
using platform::linux_impl::KeyLayout;
using platform::linux_impl::Stroke;

struct Case {
  const char* layout;
  char32_t c;
  std::optional<Stroke> want;
  std::optional<std::uint32_t> active = std::nullopt;
};

// The AltGr key of these layouts is the right Alt key.
const std::vector<Case> kCases = {
    {"us", U'a', Stroke{KEY_A, {}}},
    {"us", U'A', Stroke{KEY_A, {KEY_LEFTSHIFT}}},
    {"us", U'@', Stroke{KEY_2, {KEY_LEFTSHIFT}}},
    {"us", U'\n', Stroke{KEY_ENTER, {}}},
    {"us", U'é', std::nullopt},
    {"us", U'ß', std::nullopt},
    {"us", U'中', std::nullopt},
    // The evdev keymap has a key of its own for "€" past the X keycodes: X windows never get it.
    {"us", U'€', std::nullopt},
    {"de", U'ß', Stroke{KEY_MINUS, {}}},
    {"de", U'€', Stroke{KEY_E, {KEY_RIGHTALT}}},
    {"de", U'@', Stroke{KEY_Q, {KEY_RIGHTALT}}},
    {"de", U'z', Stroke{KEY_Y, {}}},
    {"fr", U'é', Stroke{KEY_2, {}}},
    {"fr", U'2', Stroke{KEY_2, {KEY_LEFTSHIFT}}},
    // Two layouts, neither known to be active: only keys that give the same in both.
    {"us,de", U'a', Stroke{KEY_A, {}}},
    {"us,de", U'z', std::nullopt},
    {"us,de", U'ß', std::nullopt},
    // German typed in with English as the UI's layout behind it, and the other way round: each
    // layout's own keys and level keys, nothing of the inactive one.
    {"de,us", U'z', Stroke{KEY_Y, {}}, 0},
    {"de,us", U'y', Stroke{KEY_Z, {}}, 0},
    {"de,us", U'@', Stroke{KEY_Q, {KEY_RIGHTALT}}, 0},
    {"de,us", U'ä', Stroke{KEY_APOSTROPHE, {}}, 0},
    {"de,us", U'€', Stroke{KEY_E, {KEY_RIGHTALT}}, 0},
    {"de,us", U'Z', Stroke{KEY_Y, {KEY_LEFTSHIFT}}, 0},
    {"de,us", U'z', Stroke{KEY_Z, {}}, 1},
    {"de,us", U'@', Stroke{KEY_2, {KEY_LEFTSHIFT}}, 1},
    {"de,us", U'ä', std::nullopt, 1},
    {"de,us", U'€', std::nullopt, 1},
    {"de,us,us", U'y', Stroke{KEY_Y, {}}, 1},
    {"us,de,us", U'ä', Stroke{KEY_APOSTROPHE, {}}, 1},
    {"fr,us", U'é', Stroke{KEY_2, {}}, 0},
    {"fr,us", U'a', Stroke{KEY_Q, {}}, 0},
    {"fr,us", U'@', Stroke{KEY_0, {KEY_RIGHTALT}}, 0},
    {"fr,us", U'€', Stroke{KEY_E, {KEY_RIGHTALT}}, 0},
    {"de,us", U'z', std::nullopt, 2},  // no such layout
};

TEST(KeyLayout, KeysThatTypeACharacterOnTheLayout) {
  for (const Case& c : kCases) {
    auto layout = KeyLayout::from_names(c.layout);
    ASSERT_TRUE(layout) << c.layout << ": " << layout.error();
    auto sym = char_keysym(c.c);
    ASSERT_TRUE(sym);
    auto got = layout->stroke_for(*sym, c.active);
    std::string where = std::string(c.layout) + " U+" + std::to_string(static_cast<unsigned>(c.c)) + " in " +
                        (c.active ? std::to_string(*c.active) : "any");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << where;
    if (got) {
      EXPECT_EQ(got->key, c.want->key) << where;
      EXPECT_EQ(got->modifiers, c.want->modifiers) << where;
    }
  }
}

// The Shell's keymap for a list of sources: three of them at a time, the UI language's layout last,
// the current source's group locked.
TEST(KeyLayout, TheLayoutTypedInIsTheCurrentInputSourcesPlaceInTheKeymap) {
  using S = platform::linux_impl::InputSource;
  const S de{"xkb", "de"}, us{"xkb", "us"}, fr{"xkb", "fr"}, nodead{"xkb", "de+nodeadkeys"};
  struct Settings {
    const char* keymap;
    InputSources sources;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Settings> cases = {
      {"us", {}, 0},                                                // one layout: nothing to tell
      {"de,us", {{de}, {}, ""}, 0},                                 // German with an English UI
      {"de,us,us", {{de, us}, {}, ""}, 0},                          // two sources, the first current
      {"de,us,us", {{de, us}, {us, de}, ""}, 1},                    // the second used last
      {"de,us,us", {{de, us}, {fr, us}, ""}, 1},                    // a recent source no longer set is passed over
      {"de,us", {{nodead}, {}, ""}, std::nullopt},                  // another variant of the layout
      {"fr,us", {{de}, {}, ""}, std::nullopt},                      // a keymap the settings do not explain
      {"de,us", {{de, {"ibus", "hangul"}}, {}, ""}, std::nullopt},  // an input method's own layout
      {"de,us", {}, std::nullopt},                                  // several layouts and no settings
      {"us,fr,us", {{de, us, fr, us, {"xkb", "ch"}}, {fr}, ""}, std::nullopt},  // fr is in another keymap
      {"ch,us", {{de, us, fr, {"xkb", "ch"}}, {{"xkb", "ch"}}, ""}, 0},         // the second keymap's first
  };
  for (const Settings& c : cases) {
    auto keymap = KeyLayout::from_names(c.keymap);
    ASSERT_TRUE(keymap) << c.keymap;
    EXPECT_EQ(active_layout(*keymap, c.sources), c.want) << c.keymap;
  }
}

// A seat without a keyboard types on the current source's layout.
TEST(KeyLayout, WithoutAKeyboardTheCurrentSourcesLayoutIsTypedOn) {
  using platform::linux_impl::current_source_layout;
  using S = platform::linux_impl::InputSource;
  auto de = current_source_layout({{S{"xkb", "us"}, S{"xkb", "de"}}, {S{"xkb", "de"}}, ""});
  ASSERT_TRUE(de) << de.error();
  EXPECT_EQ(de->layouts(), 1u);
  EXPECT_EQ(de->stroke_for(XKB_KEY_z, 0), (Stroke{KEY_Y, {}}));
  auto none = current_source_layout({});  // XKB's default layout
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->stroke_for(XKB_KEY_z, 0), (Stroke{KEY_Z, {}}));
}

TEST(KeyLayout, ControlCharactersOtherThanTheEditingKeysHaveNoKeysym) {
  EXPECT_EQ(char_keysym(U'\r'), XKB_KEY_Return);
  EXPECT_EQ(char_keysym(U'\t'), XKB_KEY_Tab);
  EXPECT_EQ(char_keysym(U'\b'), XKB_KEY_BackSpace);
  EXPECT_EQ(char_keysym(0x1b), XKB_KEY_Escape);
  for (char32_t c : {char32_t{0}, char32_t{7}, char32_t{0x7f}, char32_t{0x85}})
    EXPECT_FALSE(char_keysym(c)) << unsigned(c);
}

TEST(KeyLayout, AKeymapThatIsNoKeymapIsAnError) {
  auto r = KeyLayout::from_text("xkb_keymap { nonsense");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the compositor's keymap cannot be read");
}

}  // namespace
