// What XTest and the desktop portal's keyboard have in common beneath a typing plan: a key sender
// finds the keys that give a keysym, sends key events by code and pastes; the session over it
// (`sender_session`) plans each text, presses modifiers in order and releases them in reverse.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/keyboard.hpp"
#include "platform/linux/input/input_method.hpp"
#include "platform/linux/input/key_layout.hpp"
#include "util/result.hpp"

namespace platform::linux_impl {

class KeySender {
 public:
  virtual ~KeySender() = default;

  // Whether a text may use the keysym: the keyboard has a key for it or can make one.
  virtual bool can_type(std::uint32_t keysym) const = 0;
  // The keys that give the keysym now; none where there is none (yet).
  virtual std::optional<Stroke> stroke_for(std::uint32_t keysym) const = 0;
  // Makes keys for the keysyms of `upcoming` that have none, as many as it can from the front, so
  // they are ready before the first of them is typed.
  virtual util::Result<void> make_keys(std::span<const std::uint32_t> upcoming) {
    (void)upcoming;
    return {};
  }
  // A text's keys are about to go.
  virtual void begin_text() {}
  virtual util::Result<void> send(std::uint32_t code, bool pressed) = 0;
  // The keys sent so far are on their way.
  virtual void flush() {}

  // Pacing: called before a modifier goes down or up, and after any other key event went out.
  virtual void before_modifier_change() {}
  // The keys that paste go next.
  virtual void before_paste_stroke() {}
  virtual void key_sent(std::uint32_t code, bool pressed) {
    (void)code;
    (void)pressed;
  }

  // The input method the keys pass through, asked when a text is typed.
  virtual const InputMethod& input_method() = 0;
  virtual std::unique_ptr<ImPause> pause_input_method(const InputMethod& ime) {
    return linux_impl::pause_input_method(ime);
  }
  // Hands `text` over through the selections; `press_paste` presses Shift+Insert.
  virtual util::Result<void> paste(const std::string& text, const std::string& reason,
                                   const std::function<util::Result<void>()>& press_paste);
};

// A session that types through `sender` and releases whatever it holds when it ends.
std::unique_ptr<InputSession> sender_session(std::unique_ptr<KeySender> sender);

}  // namespace platform::linux_impl
