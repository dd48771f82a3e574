// Structured logging: level, target, fixed English message, named fields.
// Lines go to the console and, once set up, to the daily log file.
#pragma once
#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace vlog {

enum class Level { trace, debug, info, warn, error };

inline constexpr std::string_view kRoot = "vorpane_desktop_lib";
inline constexpr std::string_view kWsServer = "vorpane_desktop_lib::ws_server";
inline constexpr std::string_view kTray = "vorpane_desktop_lib::tray";
inline constexpr std::string_view kDiscord = "vorpane_desktop_lib::discord";
inline constexpr std::string_view kObsAction = "vorpane_desktop_lib::actions::obs";

struct Field {
  std::string_view name;
  std::string value;  // already rendered: display text, or debug() for a quoted rendering
};

// Quoted debug rendering of a text: double quotes, backslash escapes.
std::string debug(std::string_view text);

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::error, t, m, f); }

}  // namespace vlog
