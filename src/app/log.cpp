/*
 * Turns a log call into one line of level, target, message and name=value fields and prints it to
 * standard output.
 */
#include "app/log.hpp"

#include <cstdio>
#include <mutex>

namespace vlog {

// Puts a backslash before quotes and backslashes, so a"b is rendered as "a\"b".
std::string debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The target plays no part: trace and debug are dropped for all targets.
bool enabled(Level level, std::string_view) { return level >= Level::info; }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  static std::mutex m;
  // Indexed by the value of Level, so the order must match that enum.
  static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  std::lock_guard lock(m);
  std::fprintf(stdout, "%s\n", line.c_str());
}

}  // namespace vlog
