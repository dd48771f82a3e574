// How a text is typed, decided whole before any key goes down: its keys, where the keyboard has a
// key for every character and the input method passes keys on as sent; else runs of the text pasted
// whole, with the keys of Tab, line breaks, BackSpace and Escape pressed between them as typing does.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/linux/input/input_method.hpp"
#include "util/result.hpp"

namespace platform::linux_impl {

// Keysyms typed one after another.
struct TypeKeys {
  std::vector<std::uint32_t> keysyms;
  bool operator==(const TypeKeys&) const = default;
};
// A run of the text handed over whole by a paste.
struct PasteRun {
  std::string text;
  bool operator==(const PasteRun&) const = default;
};
using TypingStep = std::variant<TypeKeys, PasteRun>;

struct TypingPlan {
  std::vector<TypingStep> steps;
  std::string paste_reason;        // why runs are pasted (it begins their errors); empty when only typed
  bool hold_input_method = false;  // the keys arrive as sent only while the input method is paused
};

// Whether the keyboard has, or can make, a key for a keysym.
using CanType = std::function<bool(std::uint32_t keysym)>;

// `pausable`: the input method is paused for the press when it would compose. Fails, before any key,
// where neither way gives the text exactly, or where the composition open in the focused window would
// take the keys. CRLF is one line break; other control characters type nothing.
util::Result<TypingPlan> plan_typing(std::string_view utf8, const CanType& can_type, const InputMethod& ime,
                                     bool pausable);

// A character as messages name it: "é" (U+00E9), a control character by its number alone.
std::string describe_char(char32_t c);

}  // namespace platform::linux_impl
