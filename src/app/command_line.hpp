// The program's own options, read before anything starts: --help and --version answer and end the
// process without a window, a port or a file written. Every other argument (links, options of a
// later version) is left for the running instance.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace app {

struct CommandLine {
  bool automation = false;  // a WebDriver session drives the window
};

// The options, or the exit code when the invocation was answered (0) or wrong (2); the answer or
// the error has been written to `out` / `err`. Only a test build takes --automation (a WebDriver
// session would drive the window and every command behind it); the program refuses it.
struct ParsedCommandLine {
  std::optional<CommandLine> options;
  int exit_code = 0;
  std::string out, err;
};
ParsedCommandLine parse_command_line(const std::vector<std::string>& argv, const std::string& product_name,
                                     const std::string& version, bool takes_automation = false);

}  // namespace app
