// The desktop services the program offers besides its window: opener, dialogs, notifications, start
// at login, updater, process control and deep links. Linux implementations live in platform/linux.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL (http, https, mailto, tel, file, ...) with the desktop's default handler.
  virtual util::Result<void> open_url(const std::string& url) = 0;
  // Opens a file or folder with its default application.
  virtual util::Result<void> open_path(const std::string& path) = 0;
  // Shows the item selected in the file manager (its folder where that is not possible).
  virtual util::Result<void> reveal_item(const std::string& path) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool directory = false;
  bool multiple = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Modal on the main window; empty when cancelled. Main thread only (they run a nested loop).
  virtual std::vector<std::string> open(const FileDialogOptions& options) = 0;
  virtual std::optional<std::string> save(const FileDialogOptions& options) = 0;
  // kind: "info", "warning" or "error". True for OK.
  virtual bool message(const std::string& title, const std::string& text, const std::string& kind) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual util::Result<void> notify(const std::string& title, const std::string& body) = 0;
  virtual bool permission_granted() = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual util::Result<void> enable() = 0;
  virtual util::Result<void> disable() = 0;
  virtual util::Result<bool> is_enabled() = 0;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;        // package download URL
  std::string signature;  // Base64 of the detached Ed25519 signature
};

class Updater {
 public:
  virtual ~Updater() = default;
  // An update newer than the running version, or none. Blocking: call off the main thread.
  virtual util::Result<std::optional<UpdateInfo>> check() = 0;
  // Downloads the package, verifies its signature and installs it. progress(received, total or 0).
  virtual util::Result<void> download_and_install(const UpdateInfo& update,
                                                  std::function<void(std::uint64_t, std::uint64_t)> progress) = 0;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  [[noreturn]] virtual void exit(int code) = 0;
  // Starts a fresh copy of the program with the same arguments, then ends this one.
  [[noreturn]] virtual void restart() = 0;
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // The links of the scheme that the program was started with or last received.
  virtual std::vector<std::string> current() = 0;
  // Picks the links of the scheme out of a launch's arguments; remembers and announces them.
  virtual void handle_arguments(const std::vector<std::string>& args) = 0;
};

}  // namespace platform
