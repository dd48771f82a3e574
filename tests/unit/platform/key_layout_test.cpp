// The keys that type a character on a compositor's layout, worked out from keymaps that XKB compiles
// from the system's layout data: a plain key before a shifted one, AltGr where the layout puts a
// character there, and no key where a layout lacks it or two active layouts disagree.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/linux/key_layout.hpp"

namespace {

using platform::linux_impl::char_keysym;
using platform::linux_impl::KeyLayout;
using platform::linux_impl::Stroke;

struct Case {
  const char* layout;
  char32_t c;
  std::optional<Stroke> want;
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
    // Two layouts, either of which may be active: only keys that give the same in both.
    {"us,de", U'a', Stroke{KEY_A, {}}},
    {"us,de", U'z', std::nullopt},
    {"us,de", U'ß', std::nullopt},
};

TEST(KeyLayout, KeysThatTypeACharacterOnTheLayout) {
  for (const Case& c : kCases) {
    auto layout = KeyLayout::from_names(c.layout);
    ASSERT_TRUE(layout) << c.layout << ": " << layout.error();
    auto sym = char_keysym(c.c);
    ASSERT_TRUE(sym);
    auto got = layout->stroke_for(*sym);
    std::string where = std::string(c.layout) + " U+" + std::to_string(static_cast<unsigned>(c.c));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << where;
    if (got) {
      EXPECT_EQ(got->key, c.want->key) << where;
      EXPECT_EQ(got->modifiers, c.want->modifiers) << where;
    }
  }
}

TEST(KeyLayout, ControlCharactersOtherThanTheEditingKeysHaveNoKeysym) {
  EXPECT_EQ(char_keysym(U'\r'), XKB_KEY_Return);
  EXPECT_EQ(char_keysym(U'\t'), XKB_KEY_Tab);
  EXPECT_EQ(char_keysym(U'\b'), XKB_KEY_BackSpace);
  EXPECT_EQ(char_keysym(0x1b), XKB_KEY_Escape);
  for (char32_t c : {char32_t{0}, char32_t{7}, char32_t{0x7f}}) EXPECT_FALSE(char_keysym(c)) << unsigned(c);
}

TEST(KeyLayout, AKeymapThatIsNoKeymapIsAnError) {
  auto r = KeyLayout::from_text("xkb_keymap { nonsense");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the compositor's keymap cannot be read");
}

}  // namespace
