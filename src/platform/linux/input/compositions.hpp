// The preedit IBus's daemon has each input context's client show, read from its signals to the
// client: whether a window's composition is open, and whether its engine commits it when the
// focus moves (preedit mode "commit") or drops it.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/input/input_method.hpp"

namespace platform::linux_impl {

class Compositions {
 public:
  // UpdatePreeditText or UpdatePreeditTextWithMode; `mode` is absent where the client is not told it,
  // and then the mode the engine gave last, which the daemon passes on in its own signal, is taken.
  void update(const std::string& context, bool has_text, bool visible, std::optional<std::uint32_t> mode);
  // An engine's UpdatePreeditText to the daemon, which always names the mode.
  void engine_update(std::uint32_t mode) { engine_mode_ = mode; }
  // ShowPreeditText, HidePreeditText.
  void show(const std::string& context, bool visible);
  // The client took its focus away, reset the context or destroyed it: the engine committed or dropped
  // the preedit.
  void ended(const std::string& context);

  OpenComposition open_in(const std::string& context) const;

 private:
  struct Preedit {
    bool visible;
    bool commits;
  };
  std::map<std::string, Preedit> open_;  // only contexts whose preedit holds text
  std::optional<std::uint32_t> engine_mode_;
};

}  // namespace platform::linux_impl
