/*
 * Shares one polling coroutine among the watchers of a connected flag. `watch` registers a signal
 * and starts `run` if none is going; `run` passes each probe result to `publish`, which bumps the
 * version and raises the signals only on a change. The mutex `m_` guards the watcher list, the
 * running flag and the reading.
 */
#include "link/obs_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace phone_link {

namespace asio = boost::asio;

std::shared_ptr<void> ObsWatch::watch(std::shared_ptr<base::Signal> wake, asio::any_io_executor ex) {
  bool start = false, ready = false;
  {
    std::lock_guard lock(m_);
    watchers_.push_back(wake);
    if (!probe_) {
      if (reading_.version == 0) reading_ = {1, false};
      ready = true;
    } else if (!running_) {
      running_ = true;
      start = true;
    } else {
      // Version 0 means nothing has been read yet. A later watcher is woken at once if a reading
      // exists, as `publish` stays silent until the value changes.
      ready = reading_.version != 0;
    }
  }
  if (ready) wake->raise();
  if (start) asio::co_spawn(ex, run(shared_from_this()), asio::detached);
  std::weak_ptr<ObsWatch> weak = shared_from_this();
  const base::Signal* key = wake.get();
  // A null `shared_ptr` still runs its deleter, so dropping the last copy of the handle
  // unregisters the signal. The handle does not keep the watch alive.
  return std::shared_ptr<void>(nullptr, [weak, key](void*) {
    if (auto self = weak.lock()) self->unwatch(key);
  });
}

ObsWatch::Reading ObsWatch::reading() const {
  std::lock_guard lock(m_);
  return reading_;
}

void ObsWatch::publish(bool connected) {
  std::vector<std::shared_ptr<base::Signal>> wake;
  {
    std::lock_guard lock(m_);
    if (reading_.version != 0 && reading_.connected == connected) return;
    reading_ = {reading_.version + 1, connected};
    wake = watchers_;
  }
  for (auto& w : wake) w->raise();
}

void ObsWatch::unwatch(const base::Signal* wake) {
  std::lock_guard lock(m_);
  std::erase_if(watchers_, [&](const auto& w) { return w.get() == wake; });
}

// Ticks once a second from its first read on; ends at the first tick with nobody watching, and
// forgets its reading then, so that the next watcher starts from a fresh one.
// `self` keeps the watch alive while it ticks.
asio::awaitable<void> ObsWatch::run(std::shared_ptr<ObsWatch> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    self->publish(co_await self->probe_());
    // Counting from the last deadline keeps probe time from adding drift.
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Testing for watchers and clearing `running_` under one lock means a newcomer either keeps
    // this loop going or starts another.
    std::lock_guard lock(self->m_);
    if (self->watchers_.empty()) {
      self->running_ = false;
      self->reading_ = {};
      co_return;
    }
  }
}

}  // namespace phone_link
