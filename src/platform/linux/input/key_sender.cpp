#include "platform/linux/input/key_sender.hpp"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/linux/input/keysym_keys.hpp"
#include "platform/linux/input/typing_plan.hpp"
#include "platform/linux/input/x11_clipboard.hpp"

namespace platform::linux_impl {

util::Result<void> KeySender::paste(const std::string& text, const std::string& reason,
                                    const std::function<util::Result<void>()>& press_paste) {
  return paste_text(text, reason, press_paste);
}

namespace {

bool is_modifier(const Key& key) {
  const auto* n = std::get_if<NamedKey>(&key);
  return n && (*n == NamedKey::Control || *n == NamedKey::Alt || *n == NamedKey::Shift || *n == NamedKey::Meta);
}

std::optional<std::uint32_t> key_keysym(const Key& key) {
  if (const auto* n = std::get_if<NamedKey>(&key)) return named_keysym(*n);
  return char_keysym(std::get<char32_t>(key));
}

std::string no_key(const Key& key) {
  if (std::holds_alternative<NamedKey>(key)) return "the keyboard layout has no such key";
  return describe_char(std::get<char32_t>(key)) + " has no key on the keyboard layout";
}

// A step failed after earlier steps of the text had gone out.
std::string after_typing(std::string error) {
  constexpr std::string_view kNothing = "; nothing was typed";
  if (error.ends_with(kNothing))
    error.replace(error.size() - kNothing.size(), kNothing.size(), "; only the text before it was typed");
  return error;
}

class SenderSession final : public InputSession {
 public:
  explicit SenderSession(std::unique_ptr<KeySender> sender) : s_(std::move(sender)) {}
  ~SenderSession() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      s_->before_modifier_change();
      (void)s_->send(*it, false);
    }
    s_->flush();
  }

  util::Result<void> type_text(std::string_view utf8) override {
    const InputMethod& ime = s_->input_method();
    const CanType can = [this](std::uint32_t keysym) { return s_->can_type(keysym); };
    // The input method is paused only for a text that is then typed key by key.
    auto plan = plan_typing(utf8, can, ime, true);
    std::unique_ptr<ImPause> pause;
    if (plan && plan->hold_input_method) {
      pause = s_->pause_input_method(ime);
      if (!pause) plan = plan_typing(utf8, can, ime, false);
    }
    if (!plan) return plan.error();
    if (std::any_of(plan->steps.begin(), plan->steps.end(),
                    [](const TypingStep& s) { return std::holds_alternative<TypeKeys>(s); }))
      s_->begin_text();
    bool sent = false;
    for (const TypingStep& step : plan->steps) {
      util::Result<void> r = std::holds_alternative<TypeKeys>(step)
                                 ? type_keys(std::get<TypeKeys>(step).keysyms)
                                 : paste(std::get<PasteRun>(step).text, plan->paste_reason);
      if (!r) return sent ? after_typing(r.error()) : r.error();
      sent = true;
    }
    s_->flush();
    return {};
  }

  util::Result<void> press(const Key& key) override {
    auto stroke = key_stroke(key);
    if (!stroke) return stroke.error();
    std::vector<std::uint32_t> added;
    if (auto r = hold_modifiers(stroke->modifiers, added); !r) return r;
    if (auto r = down(stroke->key, is_modifier(key)); !r) return r;
    pressed_.push_back({stroke->key, std::move(added)});
    s_->flush();
    return {};
  }

  util::Result<void> release(const Key& key) override {
    auto stroke = key_stroke(key);
    if (!stroke) return stroke.error();
    if (auto r = up(stroke->key, is_modifier(key)); !r) return r;
    // The level keys its press added go up too, in reverse.
    auto it = std::find_if(pressed_.rbegin(), pressed_.rend(), [&](const auto& p) { return p.first == stroke->key; });
    if (it != pressed_.rend()) {
      std::vector<std::uint32_t> added = std::move(it->second);
      pressed_.erase(std::next(it).base());
      for (auto m = added.rbegin(); m != added.rend(); ++m)
        if (auto r = up(*m, true); !r) return r;
    }
    s_->flush();
    return {};
  }

  util::Result<void> click(const Key& key) override {
    auto stroke = key_stroke(key);
    if (!stroke) return stroke.error();
    auto r = click_stroke(*stroke, is_modifier(key));
    s_->flush();
    return r;
  }

 private:
  // The keys for `keysym`, made where the sender can make them.
  util::Result<Stroke> resolve(std::uint32_t keysym, const std::string& none) {
    if (auto s = s_->stroke_for(keysym)) return *s;
    if (auto r = s_->make_keys(std::span(&keysym, 1)); !r) return util::err<Stroke>(r.error());
    if (auto s = s_->stroke_for(keysym)) return *s;
    return util::err<Stroke>(none);
  }

  util::Result<Stroke> key_stroke(const Key& key) {
    auto sym = key_keysym(key);
    if (!sym) return util::err<Stroke>(no_key(key));
    return resolve(*sym, no_key(key));
  }

  // Types the keysyms in order, the sender making keys for those it lacks a round at a time.
  util::Result<void> type_keys(const std::vector<std::uint32_t>& keysyms) {
    std::size_t done = 0;
    while (done < keysyms.size()) {
      if (auto r = s_->make_keys(std::span(keysyms).subspan(done)); !r) return r;
      const std::size_t from = done;
      for (; done < keysyms.size(); ++done) {
        auto stroke = s_->stroke_for(keysyms[done]);
        if (!stroke) break;
        if (auto r = click_stroke(*stroke, false); !r) return r;
      }
      if (done == from) return fmt::format("no key types keysym 0x{:x}", keysyms[done]);
    }
    return {};
  }

  // A run that cannot be typed key by key goes whole through the clipboard, pasted with
  // Shift+Insert (GTK, Qt and browser fields paste the clipboard with it, terminals the primary
  // selection, which holds the text too); the selections get back what they held.
  util::Result<void> paste(const std::string& text, const std::string& reason) {
    auto shift = resolve(XKB_KEY_Shift_L, "");
    auto insert = resolve(XKB_KEY_Insert, "");
    if (!shift || !insert) return reason + "; nothing was typed";
    return s_->paste(text, reason, [&]() -> util::Result<void> {
      s_->before_paste_stroke();
      auto r = click_stroke(Stroke{insert->key, {shift->key}}, false);
      s_->flush();
      return r;
    });
  }

  // Modifiers go down in order and up in reverse; one already held stays as it is.
  util::Result<void> click_stroke(const Stroke& s, bool modifier) {
    std::vector<std::uint32_t> added;
    if (auto r = hold_modifiers(s.modifiers, added); !r) return r;
    if (auto r = down(s.key, modifier); !r) return r;
    if (auto r = up(s.key, modifier); !r) return r;
    for (auto it = added.rbegin(); it != added.rend(); ++it)
      if (auto r = up(*it, true); !r) return r;
    return {};
  }

  util::Result<void> hold_modifiers(const std::vector<std::uint32_t>& modifiers, std::vector<std::uint32_t>& added) {
    for (std::uint32_t m : modifiers) {
      if (std::find(held_.begin(), held_.end(), m) != held_.end()) continue;
      if (auto r = down(m, true); !r) return r;
      added.push_back(m);
    }
    return {};
  }

  util::Result<void> down(std::uint32_t code, bool modifier) {
    if (modifier) s_->before_modifier_change();
    if (auto r = s_->send(code, true); !r) return r;
    held_.push_back(code);
    if (!modifier) s_->key_sent(code, true);
    return {};
  }

  util::Result<void> up(std::uint32_t code, bool modifier) {
    if (auto it = std::find(held_.rbegin(), held_.rend(), code); it != held_.rend()) held_.erase(std::next(it).base());
    if (modifier) s_->before_modifier_change();
    if (auto r = s_->send(code, false); !r) return r;
    if (!modifier) s_->key_sent(code, false);
    return {};
  }

  std::unique_ptr<KeySender> s_;
  std::vector<std::uint32_t> held_;  // codes down, in the order they went down
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> pressed_;  // press()'s keys and their level keys
};

}  // namespace

std::unique_ptr<InputSession> sender_session(std::unique_ptr<KeySender> sender) {
  return std::make_unique<SenderSession>(std::move(sender));
}

}  // namespace platform::linux_impl
