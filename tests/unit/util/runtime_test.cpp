#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/join.hpp"
#include "util/runtime.hpp"

namespace {

TEST(Runtime, BlockingWorkResumesCoroutineWithResultAndExceptions) {
  util::Runtime rt(2, 2);
  auto value = boost::asio::co_spawn(
      rt.io(),
      [&]() -> boost::asio::awaitable<int> {
        int a = co_await util::spawn_blocking(rt.blocking_pool(), [] { return 20; });
        co_await util::spawn_blocking(rt.blocking_pool(), [] {});
        co_return a + 22;
      },
      boost::asio::use_future);
  EXPECT_EQ(value.get(), 42);

  auto thrown = boost::asio::co_spawn(
      rt.io(),
      [&]() -> boost::asio::awaitable<int> {
        co_return co_await util::spawn_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("boom"); });
      },
      boost::asio::use_future);
  EXPECT_THROW(thrown.get(), std::runtime_error);
}

}  // namespace

namespace {

// The jobs run side by side (the first finishes only once the last is done), the results keep the
// order of the jobs, and a job that throws is reported only once every other job is done.
TEST(Join, RunsSideBySideKeepsOrderAndWaitsForAllBeforeThrowing) {
  util::Runtime rt(2, 3);
  auto batch = [&](bool throw_first) {
    return boost::asio::co_spawn(
        rt.io(),
        [&rt, throw_first]() -> boost::asio::awaitable<std::vector<std::string>> {
          auto last_done = std::make_shared<std::promise<void>>();
          auto done = std::make_shared<std::atomic<int>>(0);
          std::shared_future<void> finished = last_done->get_future().share();
          std::vector<boost::asio::awaitable<std::string>> ops;
          ops.push_back(util::spawn_blocking(rt.blocking_pool(), [finished, throw_first]() -> std::string {
            if (throw_first) throw std::runtime_error("first");
            finished.wait();
            return "first";
          }));
          ops.push_back(util::spawn_blocking(rt.blocking_pool(), [last_done, done] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a thrown first is seen before
            ++*done;
            last_done->set_value();
            return std::string("last");
          }));
          auto all = util::join_all(std::move(ops));
          try {
            co_return co_await std::move(all);
          } catch (const std::runtime_error& e) {
            co_return std::vector<std::string>{e.what(), std::to_string(done->load())};
          }
        },
        boost::asio::use_future);
  };
  EXPECT_EQ(batch(false).get(), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(batch(true).get(), (std::vector<std::string>{"first", "1"}));
  auto none = boost::asio::co_spawn(
      rt.io(),
      []() -> boost::asio::awaitable<std::vector<int>> {
        auto all = util::join_all(std::vector<boost::asio::awaitable<int>>{});
        co_return co_await std::move(all);
      },
      boost::asio::use_future);
  EXPECT_TRUE(none.get().empty());
}

// A side that is always between two waits, raced on the runtime's several workers against a message
// sent from outside at varying moments: the cancellation the message's side sends arrives while the
// other side runs on another thread. Each race must end with the message, once (a bare `a || b` here
// touched freed timers within a few hundred races).
TEST(Race, EndsWithTheFirstSideWhileTheOtherRunsOnAnotherThread) {
  namespace asio = boost::asio;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  util::Runtime rt(4, 1);
  for (int i = 0; i < 3000; ++i) {
    auto channel = std::make_shared<Channel>(rt.io(), 1);
    auto race = asio::co_spawn(
        rt.io(),
        [channel]() -> asio::awaitable<int> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          auto spin = [](asio::steady_timer& t) -> asio::awaitable<void> {
            for (;;) {
              t.expires_after(std::chrono::microseconds(1));
              co_await t.async_wait(asio::use_awaitable);
            }
          };
          auto receive = [](std::shared_ptr<Channel> c) -> asio::awaitable<int> {
            auto [ec, v] = co_await c->async_receive(asio::as_tuple(asio::use_awaitable));
            co_return ec ? -1 : v;
          };
          auto first = util::first_of(spin(timer), receive(channel));
          auto won = co_await std::move(first);
          co_return won.index() == 1 ? std::get<1>(won) : -2;  // -2: the side that never ends won
        },
        asio::use_future);
    std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
    channel->try_send(boost::system::error_code{}, 7);
    ASSERT_EQ(race.get(), 7) << "race " << i;
  }
}

}  // namespace

namespace {

// Captured owning values must be destroyed exactly once.
TEST(Runtime, BlockingWorkKeepsCapturedValuesIntact) {
  util::Runtime rt(2, 2);
  auto shared = std::make_shared<int>(7);
  std::string text(100, 'x');
  auto value = boost::asio::co_spawn(
      rt.io(),
      [&]() -> boost::asio::awaitable<std::string> {
        auto op = util::spawn_blocking(rt.blocking_pool(), [shared, text] { return text + std::to_string(*shared); });
        co_return co_await std::move(op);
      },
      boost::asio::use_future);
  EXPECT_EQ(value.get(), std::string(100, 'x') + "7");
  EXPECT_EQ(shared.use_count(), 1);
}

// Jobs of one key run two at a time; while both hold their threads, a third of that key waits and
// a job of another key runs at once. Awaited through spawn_blocking, the key and captures arrive
// intact.
TEST(KeyedThreads, AKeyAtItsLimitHoldsUpOnlyItsOwnJobs) {
  util::Runtime rt(2, 2);
  util::KeyedThreads threads(4, 2);
  std::mutex lock;
  std::condition_variable changed;
  int running_a = 0;
  bool release = false;
  std::vector<std::string> order;
  auto job_of_a = [&](std::string name) {
    return [&, name] {
      std::unique_lock guard(lock);
      ++running_a;
      order.push_back(name);
      changed.notify_all();
      changed.wait(guard, [&] { return release; });
      return name;
    };
  };
  auto run = [&](std::string key, std::function<std::string()> fn) {
    return boost::asio::co_spawn(
        rt.io(),
        [&threads, key, fn]() -> boost::asio::awaitable<std::string> {
          auto op = util::spawn_blocking(threads, key, fn);
          co_return co_await std::move(op);
        },
        boost::asio::use_future);
  };
  auto a1 = run("a.db", job_of_a("a1"));
  auto a2 = run("a.db", job_of_a("a2"));
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return running_a == 2; });
  }
  auto a3 = run("a.db", job_of_a("a3"));
  const std::string other(100, 'b');
  EXPECT_EQ(run("b.db", [other] { return other; }).get(), other);
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(running_a, 2) << "a third job of the key ran beside its two";
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(a1.get(), "a1");
  EXPECT_EQ(a2.get(), "a2");
  EXPECT_EQ(a3.get(), "a3");
  EXPECT_EQ(order.back(), "a3");
}

}  // namespace

namespace {

// A connection's work placed on a pool executor runs on that executor's one thread, whatever awaits
// in between, and the executors handed out in turn cover every thread.
TEST(IoPool, EachExecutorRunsItsWorkOnOneThreadAndTurnsCoverThemAll) {
  util::Runtime rt(2, 2, 3);
  std::vector<std::future<std::vector<std::thread::id>>> runs;
  for (int i = 0; i < 6; ++i) {
    auto ex = rt.connections().next();
    runs.push_back(boost::asio::co_spawn(
        ex,
        [&rt]() -> boost::asio::awaitable<std::vector<std::thread::id>> {
          std::vector<std::thread::id> seen{std::this_thread::get_id()};
          for (int k = 0; k < 3; ++k) {
            co_await util::spawn_blocking(rt.blocking_pool(), [] {});
            seen.push_back(std::this_thread::get_id());
          }
          co_return seen;
        },
        boost::asio::use_future));
  }
  std::vector<std::thread::id> first;
  for (auto& r : runs) {
    auto seen = r.get();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), 4);
    first.push_back(seen.front());
  }
  EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first[i], first[i + 3]) << i;
}

}  // namespace

namespace {

namespace asio = boost::asio;

// A service that says when its context has destroyed it, as a socket's or a timer's service goes.
struct Watched : asio::execution_context::service {
  using key_type = Watched;
  static inline asio::execution_context::id id;
  explicit Watched(asio::execution_context& c) : service(c) {}
  ~Watched() override { *gone = true; }
  void shutdown() override {}
  std::shared_ptr<bool> gone = std::make_shared<bool>(false);
};

// An I/O object of a connection: notes whether its context's services were still there as it went.
struct IoObject {
  std::shared_ptr<bool> gone;
  std::shared_ptr<std::optional<bool>> seen;
  ~IoObject() { *seen = *gone; }
};

// A connection waiting on another context (the main one here, a reply or a blocking job elsewhere)
// as the runtime ends is ended while every context still has its services: its sockets and timers
// go before their contexts do.
TEST(Runtime, WorkWaitingOnAnotherContextEndsBeforeAnyContextGoes) {
  auto seen = std::make_shared<std::optional<bool>>();
  std::promise<void> waiting;
  {
    util::Runtime rt(1, 1, 1);
    auto ex = rt.connections().next();
    asio::co_spawn(
        ex,
        [&, ex]() -> asio::awaitable<void> {
          IoObject io{asio::use_service<Watched>(asio::query(ex, asio::execution::context)).gone, seen};
          asio::steady_timer never(rt.io(), std::chrono::hours(1));
          waiting.set_value();
          co_await never.async_wait(asio::use_awaitable);
        },
        asio::detached);
    waiting.get_future().get();
  }
  ASSERT_TRUE(seen->has_value());
  EXPECT_FALSE(**seen);
}

}  // namespace
