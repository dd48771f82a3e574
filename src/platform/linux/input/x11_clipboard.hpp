// A text handed to the focused window by pasting it: on GNOME's Wayland the compositor passes the X
// server's (XWayland's) selections on to Wayland windows, so the clipboard and the primary selection
// taken by an X client of ours reach native and X11 windows alike. What they held is kept and put
// back after the paste.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace platform::linux_impl {

class X11Selections {
 public:
  // What the clipboard and the primary selection held: a text, or nothing when nobody owned them.
  struct Kept {
    std::optional<std::string> clipboard;
    std::optional<std::string> primary;
  };

  // The X server of $DISPLAY, opened once; an error where there is none.
  static util::Result<X11Selections*> get();

  // What they hold now. Fails, naming the selection, when one holds something other than text,
  // which a paste would lose; an owner that offers nothing at all holds nothing to lose.
  util::Result<Kept> keep();
  // Both selections offer `text` from now on.
  util::Result<void> offer(const std::string& text);
  // Waits up to `wait` for a window to fetch the offered text; true when one did.
  bool fetched(std::chrono::milliseconds wait);
  // Offers the kept texts again, or leaves a selection nobody owned without an owner.
  void restore(const Kept& kept);

  struct State;  // shared with the serving thread

 private:
  explicit X11Selections(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Hands `text` to the focused window by pasting it: both selections offer it, `press_paste` presses
// the keys that paste (Shift+Insert), and once the window has fetched the text both get back what
// they held. `reason`, why the text is pasted rather than typed, begins every error; an error ends
// in "nothing was typed" when it came before any key.
util::Result<void> paste_text(const std::string& text, const std::string& reason,
                              const std::function<util::Result<void>()>& press_paste);

}  // namespace platform::linux_impl
