// One reader of the OBS connection state for every phone session: a once-a-second check that runs
// only while a session watches and a probe is set, and wakes the sessions when the value changes.
// A session without a probe to ask reads "not connected" once and is never woken for it again.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/signal.hpp"

namespace phone_link {

using ObsConnectedProbe = std::function<boost::asio::awaitable<bool>()>;

class ObsWatch : public std::enable_shared_from_this<ObsWatch> {
 public:
  struct Reading {
    std::uint64_t version = 0;  // 0: nothing read yet
    bool connected = false;
  };

  void set_probe(ObsConnectedProbe probe) { probe_ = std::move(probe); }
  const ObsConnectedProbe& probe() const { return probe_; }

  // Starts watching for a session: `wake` is raised for the first reading and for every change.
  // The returned handle stops it when destroyed.
  std::shared_ptr<void> watch(std::shared_ptr<base::Signal> wake, boost::asio::any_io_executor ex);
  Reading reading() const;

 private:
  boost::asio::awaitable<void> run(std::shared_ptr<ObsWatch> self);
  void publish(bool connected);
  void unwatch(const base::Signal* wake);

  ObsConnectedProbe probe_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<base::Signal>> watchers_;
  Reading reading_;
  bool running_ = false;
};

}  // namespace phone_link
