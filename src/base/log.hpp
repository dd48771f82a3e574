// Structured logging: level, target, fixed English message, named fields.
// Lines go to the console and, once set up, to the daily log file.
#pragma once
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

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
// Appends `text` with its control characters (C0, DEL, C1) escaped, so no field can forge a line.
void append_escaped(std::string& out, std::string_view text);

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The same for fields gathered at run time.
void write_list(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f) {
  write(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::error, t, m, f);
}

// ---- Set-up (called once by the program's start; tests call it again with their own inputs) ----

using Clock = std::function<std::chrono::system_clock::time_point()>;

// What logging is set up from. from_environment() reads VORPANE_LOG, NO_COLOR, HOME, XDG_STATE_HOME and
// JOURNAL_STREAM.
struct Setup {
  std::optional<std::string> filter;      // the log filter, e.g. "debug" or "info,vorpane_desktop_lib::ws_server=trace"
  std::optional<std::string> no_color;    // NO_COLOR's value
  std::optional<std::string> home;        // HOME's value; none: the home folder of the password database
  std::optional<std::string> state_home;  // XDG_STATE_HOME's value; used only when absolute
  // JOURNAL_STREAM's value ("device:inode"): when it names the console, the console is journald's
  // stream and each line starts with its priority, "<3>" to "<7>" as sd-daemon(3) gives them.
  std::optional<std::string> journal_stream;
  Clock clock;                                 // null: the system clock
  std::FILE* console = stdout;                 // null: no console output
  std::uint64_t max_file_bytes = 32ull << 20;  // a day's file stops growing here, with one line saying so
  static Setup from_environment();
};

inline constexpr std::size_t kQueueCapacity = 128000;
inline constexpr std::size_t kKeptFiles = 7;

// Keeps the file writer's thread alive; lines still queued are written when it goes.
class WriterGuard {
 public:
  virtual ~WriterGuard() = default;
  // Waits until every line queued so far has been written (for tests and orderly exits).
  virtual void flush() = 0;
  // Lines dropped because the queue was full.
  virtual std::size_t dropped() const = 0;
};

// <XDG_STATE_HOME>/vorpane/logs, else <home>/.local/state/vorpane/logs
std::filesystem::path log_folder(const Setup& setup);
// "vorpane.log.YYYY-MM-DD" for the UTC date of `t`.
std::string log_file_name(std::chrono::system_clock::time_point t);
// Deletes all but the kKeptFiles most recently modified entries named "vorpane.log*".
void prune_log_folder(const std::filesystem::path& folder);

// Creates the folder, prunes it, opens today's file and starts the writer thread.
util::Result<std::unique_ptr<WriterGuard>> init_file_logging(const Setup& setup);

// Installs the filter, the console output and (when it can be set up) the file output; on a file
// failure logs "failed to initialize file logging". Returns the writer's guard, or null.
std::unique_ptr<WriterGuard> init(const Setup& setup);

// A helper process never opens the log file (one process owns the daily file and prunes the folder):
// its lines go to `forward`, which hands them to the owner and returns false when it cannot; such a
// line goes to the console instead.
using Forward = std::function<bool(Level, std::string_view target, std::string_view message, std::span<const Field>)>;
void init_forwarding(const Setup& setup, Forward forward);

// Formats one line without colours: "<time>  INFO target: message name=value".
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

// True when `expression` parses as a filter.
bool valid_filter(std::string_view expression);

}  // namespace vlog
