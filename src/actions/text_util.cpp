/*
 * Lowers text and finds the user's data folders. xdg_data_dirs falls back on home_dir, and both
 * ignore relative paths in the environment variables they read.
 */
#include "actions/text_util.hpp"

#include <pwd.h>
#include <unistd.h>

#include <locale.h>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <fstream>

namespace actions {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view s) {
  // Made at the first call and kept for the whole process, so the program's own locale has no
  // influence. If it cannot be made, only ASCII letters are lowered.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : util::decode_utf8(s)) {
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8 && cp != 0xFFFD) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    util::append_utf8(out, cp);
  }
  return out;
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::vector<std::string> xdg_data_dirs() {
  std::vector<std::string> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  out.push_back(home && home[0] == '/' ? home : home_dir() + "/.local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && dirs[0] ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // The end itself is allowed as a start: after a trailing colon it yields one empty part, which
  // is skipped. "/a/:b:" adds only "/a", since "b" is relative.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string d(list.substr(start, end - start));
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (!d.empty() && d[0] == '/') out.push_back(d);
    start = end + 1;
  }
  return out;
}

}  // namespace actions
