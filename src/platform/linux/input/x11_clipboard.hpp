// A text handed to the focused window by pasting it: on GNOME's Wayland the compositor passes the X
// server's (XWayland's) selections on to Wayland windows, so the clipboard and the primary selection
// taken by an X client of ours reach native and X11 windows alike. Every form the selections held is
// kept and offered back after the paste, and handed to the clipboard manager when the program ends.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace platform::linux_impl {

// What all forms of both selections may take together; past it a paste would lose them.
inline constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;

class X11Selections {
 public:
  struct Held;  // every form a selection's owner offered: target, type, format and bytes
  // What the clipboard and the primary selection held; null where nobody owned one.
  struct Kept {
    std::shared_ptr<const Held> clipboard;
    std::shared_ptr<const Held> primary;
  };

  // The X server of $DISPLAY, opened once; an error where there is none.
  static util::Result<X11Selections*> get();
  // The one made by get(), or null when nothing has pasted yet.
  static X11Selections* existing();

  // Every form both hold now, each read to its end. Fails, naming the selection, when an owner does
  // not answer or the forms pass kMaxKeptBytes.
  util::Result<Kept> keep();
  // Both selections offer `text` to the focused window's client, once pressed() has been called;
  // every other client is answered with what `kept` holds, as if nothing had changed. Where the
  // compositor copies each new clipboard (GNOME's mutter), its copy is waited for.
  util::Result<void> offer(const std::string& text, const Kept& kept);
  // The paste keys are pressed: the offered text may be fetched from now on.
  void pressed();
  // Waits up to `wait` for a window to fetch the offered text; true when one did.
  bool fetched(std::chrono::milliseconds wait);
  // Offers each kept form again under its own name, or leaves a selection nobody owned without an
  // owner. A selection someone else took meanwhile is left to them.
  void restore(const Kept& kept);
  // Where the clipboard is ours and holds what the user copied, asks the clipboard manager (the
  // CLIPBOARD_MANAGER selection's owner) to take it (SAVE_TARGETS), serving its fetches until it
  // answers or `wait` passes. True when it took them.
  bool hand_to_manager(std::chrono::milliseconds wait);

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

// At the program's end: what the user copied, which the program offers since a paste, goes to the
// clipboard manager where one runs, so that the clipboard is not empty once the program is gone.
void hand_clipboard_to_manager();

}  // namespace platform::linux_impl
