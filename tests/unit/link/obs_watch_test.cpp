// The one OBS reader of all phone sessions: one probe for any number of watchers, their first
// reading at once, a wake-up on a change only, and no ticking while nobody watches.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "link/obs_watch.hpp"

namespace {

namespace asio = boost::asio;
using base::Signal;
using phone_link::ObsWatch;

struct Watchers {
  std::vector<std::shared_ptr<Signal>> signals;
  std::vector<std::shared_ptr<void>> handles;
  int woken = 0;
};

// The watcher counts its next wake-up, then waits for nothing more.
void count_next_wake(asio::io_context& io, const std::shared_ptr<Signal>& s, Watchers& w) {
  asio::co_spawn(
      io,
      [s, &w]() -> asio::awaitable<void> {
        co_await s->wait();
        ++w.woken;
      },
      asio::detached);
}

void watch_all(asio::io_context& io, ObsWatch& obs, Watchers& w, int n) {
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<Signal>();
    w.signals.push_back(s);
    w.handles.push_back(obs.watch(s, io.get_executor()));
    count_next_wake(io, s, w);
  }
}

TEST(ObsWatch, OneProbeServesEveryWatcherAndWakesThemOnlyForAChange) {
  asio::io_context io;
  auto obs = std::make_shared<ObsWatch>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto connected = std::make_shared<std::atomic<bool>>(false);
  obs->set_probe([calls, connected]() -> asio::awaitable<bool> {
    ++*calls;
    co_return connected->load();
  });
  Watchers w;
  watch_all(io, *obs, w, 50);
  while (w.woken < 50) io.run_one();
  EXPECT_EQ(*calls, 1);  // one read for fifty sessions
  EXPECT_EQ(obs->reading().version, 1u);
  EXPECT_FALSE(obs->reading().connected);

  // Unchanged readings wake nobody; a change wakes every watcher once.
  w.woken = 0;
  for (auto& s : w.signals) count_next_wake(io, s, w);
  while (*calls < 3) io.run_one();
  EXPECT_EQ(w.woken, 0);
  EXPECT_EQ(obs->reading().version, 1u);
  connected->store(true);
  while (w.woken < 50) io.run_one();
  EXPECT_EQ(obs->reading().version, 2u);
  EXPECT_TRUE(obs->reading().connected);
  EXPECT_LT(*calls, 50);

  // With the last watcher gone the ticker ends: the context runs out of work.
  w.handles.clear();
  io.run();
  int after = *calls;
  EXPECT_EQ(obs->reading().version, 0u);  // the next watcher starts from a fresh reading
  io.restart();
  Watchers again;
  watch_all(io, *obs, again, 1);
  while (again.woken < 1) io.run_one();
  EXPECT_EQ(*calls, after + 1);
  again.handles.clear();
  io.run();
}

TEST(ObsWatch, WithoutAProbeEveryWatcherReadsDisconnectedOnceAndNothingTicks) {
  asio::io_context io;
  auto obs = std::make_shared<ObsWatch>();
  Watchers w;
  watch_all(io, *obs, w, 3);
  io.run();  // returns: no timer was started
  EXPECT_EQ(w.woken, 3);
  EXPECT_EQ(obs->reading().version, 1u);
  EXPECT_FALSE(obs->reading().connected);
}

}  // namespace
