// One running copy per user and data folder: the first instance holds a lock and a Unix socket in a
// folder only this user may enter ($XDG_RUNTIME_DIR, else one of our own); a later launch hands it
// its arguments and working folder and ends. Only the same user may connect.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform::linux_impl {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Watches for later launches; `on_launch(args, cwd)` runs on the main thread (GLib main context).
  virtual void start(std::function<void(std::vector<std::string> args, std::string cwd)> on_launch) = 0;
};

struct Claim {
  std::unique_ptr<SingleInstance> first;  // null when another instance took the arguments
};

// The folder for the socket: `runtime_dir` ($XDG_RUNTIME_DIR) when it is a folder of this user's that
// no one else may enter, else `fallback`, created with mode 0700 (and made so when it was not).
util::Result<std::filesystem::path> instance_folder(const std::optional<std::string>& runtime_dir,
                                                    const std::filesystem::path& fallback);

// `folder`: from instance_folder. `name`: the socket's file name ("<name>.lock" beside it is the
// lock). `args`: this launch's arguments (without the program path).
util::Result<Claim> claim_single_instance(const std::filesystem::path& folder, const std::string& name,
                                          const std::vector<std::string>& args);

// "vorpane-<uid>-<hash of the data folder>"
std::string instance_name(const std::string& data_folder);

}  // namespace platform::linux_impl
