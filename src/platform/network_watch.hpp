// Word from the desktop that its network changed (a link, an address or a route came or went), so
// that what the program shows about its addresses can be read again.
#pragma once
#include <functional>
#include <memory>

namespace platform {

class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// `changed` runs on the main loop's thread after each change the desktop reports; the watch stops
// when the returned object is destroyed. None when the desktop has no network monitor.
std::unique_ptr<NetworkWatch> watch_network(std::function<void()> changed);

}  // namespace platform
