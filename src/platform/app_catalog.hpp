// The desktop's installed applications and the icons of its files, as the button editor offers them:
// what can be launched, and the picture beside each entry, folder or file.
#pragma once
#include <string>
#include <vector>

#include "platform/file_guard.hpp"
#include "util/result.hpp"

namespace platform {

// One launchable application: its display name and the path of its entry (what a launch button names).
struct InstalledApp {
  std::string name;
  std::string path;
  bool operator==(const InstalledApp&) const = default;
};

class AppCatalog {
 public:
  virtual ~AppCatalog() = default;
  // Every application the desktop's menus show, named in the program's language, sorted by name.
  // Blocking (reads every entry).
  virtual std::vector<InstalledApp> installed_apps() const = 0;
  // The image file that shows `path` (an application entry, a folder or a file) at about `size`
  // pixels. With `deny`, `path` and the image its entry names are opened through it: a denied `path`
  // fails with files::kDeniedText. Other failures are texts for the UI. Blocking; any thread.
  virtual util::Result<std::string, std::string> icon_file(const std::string& path, int size,
                                                           const files::DenyList* deny) const = 0;
};

}  // namespace platform
