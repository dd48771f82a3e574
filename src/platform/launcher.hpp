// Opening documents, folders, URLs and applications with the desktop's default handler, and starting
// programs detached from this process (argument vector, no shell string).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens `target` as a URL when it has a scheme, else as a path; the decision is by the text, so both
  // calls behave alike. An application entry (.desktop) is launched, an executable program is run.
  virtual util::Result<void> open_url(std::string_view target) = 0;
  virtual util::Result<void> open_path(std::string_view target) = 0;
  // Starts argv[0] (looked up on PATH) with stdio on /dev/null, never waiting for it; the child is
  // reaped without our help. Errors are the system's text.
  virtual util::Result<void> spawn_detached(const std::vector<std::string>& argv) = 0;
};

}  // namespace platform
