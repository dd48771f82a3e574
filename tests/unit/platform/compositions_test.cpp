// The composition open in an IBus input context, from the signals the daemon sent its client as
// recorded with real engines (Anthy, Hangul) on X11: the mode of the last preedit holding text says
// whether the engine commits it, and another window's preedit is not the focused one's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/input/compositions.hpp"

namespace {

using platform::linux_impl::Compositions;
using platform::linux_impl::OpenComposition;

const char* const kField = "/org/freedesktop/IBus/InputContext_2";
const char* const kOther = "/org/freedesktop/IBus/InputContext_3";
constexpr std::uint32_t kClear = 0, kCommit = 1;

struct Signal {
  enum Kind { Update, Show, Hide, Ended, Engine } kind;
  const char* context = kField;
  bool has_text = false;
  bool visible = false;
  std::optional<std::uint32_t> mode;
};

Signal update(bool has_text, bool visible, std::optional<std::uint32_t> mode, const char* context = kField) {
  return {Signal::Update, context, has_text, visible, mode};
}

Signal hidden() { return {Signal::Hide, kField, false, false, std::nullopt}; }
Signal shown() { return {Signal::Show, kField, false, false, std::nullopt}; }
Signal ended(const char* context = kField) { return {Signal::Ended, context, false, false, std::nullopt}; }

// The engine's own signal to the daemon, which comes before the daemon's to the client.
Signal engine(std::uint32_t mode) { return {Signal::Engine, kField, false, false, mode}; }

struct Case {
  const char* name;
  std::vector<Signal> signals;
  OpenComposition want;
};

const std::vector<Case> kCases = {
    {"nothing composed", {}, OpenComposition::No},
    // Anthy in Hiragana, "ka": "k", then "か", both in the mode that drops the preedit on focus out.
    {"Anthy's か", {update(true, true, kClear), update(true, true, kClear)}, OpenComposition::Kept},
    // Return: CommitText, then an empty preedit.
    {"Anthy's か committed", {update(true, true, kClear), update(false, true, kClear)}, OpenComposition::No},
    // Hangul, "ka": ㅏ, then the empty preedit of its commit (mode 0 there), then ㅁ.
    {"Hangul's ㅁ after ㅏ was committed",
     {update(true, true, kCommit), update(false, false, kClear), update(true, true, kCommit)},
     OpenComposition::Commits},
    {"a client not told the mode", {update(true, true, std::nullopt)}, OpenComposition::Kept},
    // A client that did not ask for the mode: the engine's signal just before says it.
    {"Hangul's 가 to a client not told the mode",
     {engine(kCommit), update(true, true, std::nullopt)},
     OpenComposition::Commits},
    {"Anthy's か to a client not told the mode",
     {engine(kCommit), engine(kClear), update(true, true, std::nullopt)},
     OpenComposition::Kept},
    {"the client's own mode first", {engine(kClear), update(true, true, kCommit)}, OpenComposition::Commits},
    {"hidden", {update(true, true, kClear), hidden()}, OpenComposition::No},
    {"hidden, then shown again", {update(true, true, kClear), hidden(), shown()}, OpenComposition::Kept},
    {"sent hidden", {update(true, false, kClear)}, OpenComposition::No},
    {"shown without text", {update(false, false, kClear), shown()}, OpenComposition::No},
    {"another window's composition", {update(true, true, kClear, kOther)}, OpenComposition::No},
    {"another window's composition committed",
     {update(true, true, kClear), update(true, true, kCommit, kOther), update(false, false, kClear, kOther)},
     OpenComposition::Kept},
    // The client's FocusOut, Reset or Destroy: the engine committed or dropped it.
    {"the focus went away", {update(true, true, kClear), ended()}, OpenComposition::No},
    {"another window lost its focus", {update(true, true, kClear), ended(kOther)}, OpenComposition::Kept},
    {"composing again after the focus came back",
     {update(true, true, kClear), ended(), update(true, true, kCommit)},
     OpenComposition::Commits},
};

TEST(Compositions, TheFocusedContextsPreeditFromRecordedSignals) {
  for (const Case& c : kCases) {
    Compositions comps;
    for (const Signal& s : c.signals) switch (s.kind) {
        case Signal::Update:
          comps.update(s.context, s.has_text, s.visible, s.mode);
          break;
        case Signal::Show:
        case Signal::Hide:
          comps.show(s.context, s.kind == Signal::Show);
          break;
        case Signal::Ended:
          comps.ended(s.context);
          break;
        case Signal::Engine:
          comps.engine_update(*s.mode);
          break;
      }
    EXPECT_EQ(comps.open_in(kField), c.want) << c.name;
  }
}

}  // namespace
