#include "platform/linux/input/compositions.hpp"

namespace platform::linux_impl {

namespace {
constexpr std::uint32_t kPreeditCommit = 1;  // IBUS_ENGINE_PREEDIT_COMMIT
}

void Compositions::update(const std::string& context, bool has_text, bool visible, std::optional<std::uint32_t> mode) {
  if (!has_text) {
    open_.erase(context);
    return;
  }
  // Without any mode the engine's way with the composition is not known: it may keep it.
  open_[context] = {visible, mode.value_or(engine_mode_.value_or(0)) == kPreeditCommit};
}

void Compositions::show(const std::string& context, bool visible) {
  if (auto it = open_.find(context); it != open_.end()) it->second.visible = visible;
}

void Compositions::ended(const std::string& context) { open_.erase(context); }

OpenComposition Compositions::open_in(const std::string& context) const {
  auto it = open_.find(context);
  if (it == open_.end() || !it->second.visible) return OpenComposition::No;
  return it->second.commits ? OpenComposition::Commits : OpenComposition::Kept;
}

}  // namespace platform::linux_impl
