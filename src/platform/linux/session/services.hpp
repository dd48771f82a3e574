// Linux implementations of the desktop services: GIO opener, GTK dialogs, libnotify notifications,
// an XDG autostart entry, process exit and restart, and "vorpane://" links through a desktop entry.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/services.hpp"

namespace platform::linux_impl {

std::unique_ptr<Opener> make_opener();
// `desktop_entry` is the entry's id without ".desktop".
std::unique_ptr<Notifier> make_libnotify(const std::string& app_name, const std::string& desktop_entry);

// The entry is <config home>/autostart/<id>.desktop, starting `exe` with no arguments.
std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path config_home, std::string id,
                                              std::string product_name, std::filesystem::path exe);

// `before_exit` runs first (it flushes the log writer).
std::unique_ptr<ProcessControl> make_process_control(std::vector<std::string> argv, std::function<void()> before_exit);

// Links of `scheme` from the launch's arguments; `announce(links)` is called for each later batch.
// register_handler(): with no installed desktop entry <id>.desktop in the system data folders, it
// writes a run-time one to <data home>/applications (and removes its own when an installed one
// exists); at the first start only (no claim marker yet) it makes the entry the scheme's handler and
// writes the marker. Gives what it did, for the log.
struct HandlerPlaces {
  std::filesystem::path data_home;
  std::vector<std::filesystem::path> system_data_dirs;
  std::filesystem::path claim_marker;
};
class LinuxDeepLinks : public DeepLinks {
 public:
  virtual util::Result<std::string> register_handler(const HandlerPlaces& places, const std::string& id,
                                                     const std::string& product_name,
                                                     const std::filesystem::path& exe) = 0;
};
std::unique_ptr<LinuxDeepLinks> make_deep_links(std::string scheme, const std::vector<std::string>& launch_args,
                                                std::function<void(const std::vector<std::string>&)> announce);

// The program's own file, resolved through /proc/self/exe.
std::filesystem::path current_exe();

}  // namespace platform::linux_impl
