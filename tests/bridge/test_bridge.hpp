// Test builds only: the program's dispatcher and events over a loopback WebSocket, so browser and
// integration tests drive the real back end. 127.0.0.1, a random port and a random token.
//   client -> {"id":1,"cmd":"name","args":{...}}     reply {"id":1,"ok":true,"value":...}
//   client -> {"id":2,"eval":"return 1+1"}           runs in the main window's page (async body),
//             {"id":3,"eval":"...","window":"label"}  or in the page of the window with that label
//   server -> {"event":"name","payload":...}          every event emitted to the pages
#pragma once
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"

namespace platform::linux_impl {
class WebHost;
}

namespace testbridge {

class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual unsigned short port() const = 0;
  virtual const std::string& token() const = 0;
};

std::unique_ptr<Bridge> start(platform::linux_impl::WebHost& host, const commands::Catalogue& commands,
                              const commands::Catalogue& framework, const commands::Context& ctx);

}  // namespace testbridge
