/*
 * Answers who the machine is and which languages the user prefers, from the kernel's host name and
 * the locale environment variables. The language lookup takes its reader as a parameter, so the
 * public version only plugs in std::getenv. It first settles on one messages locale, then puts the
 * LANGUAGE entries before it.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/host.hpp"

namespace platform {

std::string machine_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer is one byte longer than the length passed, so the name stays terminated even
  // when it fills the space.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

namespace {
// "ko_KR.UTF-8@euro" -> "ko_KR"; C and POSIX name no language.
std::string locale_language(std::string_view value) {
  // With no "." or "@" the cut is npos and substr keeps the whole value. Cutting comes before the
  // comparison so that "C.UTF-8" also counts as C.
  auto cut = value.find_first_of(".@");
  std::string tag(value.substr(0, cut));
  if (tag == "C" || tag == "POSIX") return {};
  return tag;
}
}  // namespace

std::vector<std::string> preferred_ui_languages_from(const std::function<const char*(const char*)>& getenv) {
  auto var = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view messages = var("LC_ALL");
  if (messages.empty()) messages = var("LC_MESSAGES");
  if (messages.empty()) messages = var("LANG");
  std::string locale = locale_language(messages);

  std::vector<std::string> out;
  // As gettext does: LANGUAGE only counts when a real locale is set.
  if (!locale.empty()) {
    std::string_view list = var("LANGUAGE");
    // With LANG=ko_KR.UTF-8 and LANGUAGE=de:C:fr the result is de, fr, ko_KR; empty and C entries
    // are skipped, duplicates are kept.
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string tag = locale_language(list.substr(0, colon));
      if (!tag.empty()) out.push_back(std::move(tag));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
    out.push_back(locale);
  }
  return out;
}

std::vector<std::string> preferred_ui_languages() {
  return preferred_ui_languages_from([](const char* n) { return std::getenv(n); });
}

}  // namespace platform
