// One running copy per user and data folder: the first instance holds an abstract Unix socket; a
// later launch hands it its arguments and working folder and ends. Only the same user may connect.
#pragma once
#include <functional>
#include <memory>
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

// `name`: the socket's abstract name. `args`: this launch's arguments (without the program path).
util::Result<Claim> claim_single_instance(const std::string& name, const std::vector<std::string>& args);

// "vorpane-<uid>-<hash of the data folder>"
std::string instance_name(const std::string& data_folder);

}  // namespace platform::linux_impl
