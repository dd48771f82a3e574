#include "platform/linux/input/typing_plan.hpp"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "platform/linux/input/keysym_keys.hpp"
#include "util/utf8.hpp"

namespace platform::linux_impl {

namespace {

struct Typed {
  char32_t c;
  std::uint32_t keysym;
};

// The characters that give a key, with their keysyms: CRLF is one line break, and no key types
// other control characters.
std::vector<Typed> typed_chars(std::string_view utf8) {
  std::vector<char32_t> chars = util::decode_utf8(utf8);
  std::vector<Typed> out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == '\r' && i + 1 < chars.size() && chars[i + 1] == '\n') continue;
    if (auto sym = char_keysym(chars[i])) out.push_back({chars[i], *sym});
  }
  return out;
}

// A paste gives characters, not keys: these are pressed in a pasted text as typing presses them.
bool is_editing_key(std::uint32_t keysym) {
  return keysym == XKB_KEY_Return || keysym == XKB_KEY_Tab || keysym == XKB_KEY_BackSpace || keysym == XKB_KEY_Escape;
}

}  // namespace

std::string describe_char(char32_t c) {
  if (c < 0x20) return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
  std::string utf8;
  util::append_utf8(utf8, c);
  return fmt::format("\"{}\" (U+{:04X})", utf8, static_cast<std::uint32_t>(c));
}

util::Result<TypingPlan> plan_typing(std::string_view utf8, const CanType& can_type, const InputMethod& ime,
                                     bool pausable) {
  std::vector<Typed> chars = typed_chars(utf8);
  TypingPlan plan;
  if (chars.empty()) return plan;
  // The engine would take the keys, a paste's too, into the composition the user left open.
  if (ime.open_composition == OpenComposition::Kept)
    return util::err<TypingPlan>(fmt::format(
        "{} has a composition open in the focused window: finish it first; nothing was typed", ime.describe()));
  const Typed* lacking = nullptr;
  for (const Typed& t : chars)
    if (!can_type(t.keysym)) {
      lacking = &t;
      break;
    }
  const bool composes = ime.composes() && !pausable;
  if (!composes && !lacking) {
    TypeKeys keys;
    for (const Typed& t : chars) keys.keysyms.push_back(t.keysym);
    plan.steps.emplace_back(std::move(keys));
    plan.hold_input_method = ime.composes();
    return plan;
  }
  // An engine that composes would turn the keys into other characters or keep them uncommitted.
  plan.paste_reason =
      composes ? ime.describe() + " would change the typed keys"
               : fmt::format("{} cannot be typed: the keyboard layout has no key for it", describe_char(lacking->c));
  if (!can_type(XKB_KEY_Shift_L) || !can_type(XKB_KEY_Insert))
    return util::err<TypingPlan>(plan.paste_reason + "; nothing was typed");
  for (const Typed& t : chars) {
    if (is_editing_key(t.keysym)) {
      if (!can_type(t.keysym))
        return util::err<TypingPlan>(fmt::format("{}, and the keyboard has no key for {} either; nothing was typed",
                                                 plan.paste_reason, describe_char(t.c)));
      if (plan.steps.empty() || !std::holds_alternative<TypeKeys>(plan.steps.back()))
        plan.steps.emplace_back(TypeKeys{});
      std::get<TypeKeys>(plan.steps.back()).keysyms.push_back(t.keysym);
    } else {
      if (plan.steps.empty() || !std::holds_alternative<PasteRun>(plan.steps.back()))
        plan.steps.emplace_back(PasteRun{});
      util::append_utf8(std::get<PasteRun>(plan.steps.back()).text, t.c);
    }
  }
  return plan;
}

}  // namespace platform::linux_impl
