// Broadcast channels, the signal and the asynchronous read-write lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/async_lock.hpp"
#include "base/broadcast.hpp"

namespace {

namespace asio = boost::asio;
using base::Closed;
using base::Empty;
using base::Lagged;
using base::Sender;

// Runs a coroutine to its end on the calling thread and returns its value, or rethrows its
// exception. The restart is needed because an earlier run() that ran out of work leaves the
// context stopped; the next run() would then return at once and get() would wait for ever.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndNotSeenByLaterSubscribers) {
  Sender<int> tx;
  // The result is the number of receivers the value was sent to.
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 2);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenGetsTheOldestHeld) {
  Sender<int> tx;
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  // One value more than the channel holds for a receiver. `fast` reads after each send and never
  // falls behind; `slow` loses only the value 0, is told so once, and then reads 1 to 128.
  for (int i = 0; i < 129; ++i) {
    tx.send(i);
    EXPECT_EQ(std::get<int>(fast.try_recv()), i);
  }
  auto r = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(r));
  EXPECT_EQ(std::get<Lagged>(r).missed, 1u);
  for (int i = 1; i < 129; ++i) EXPECT_EQ(std::get<int>(slow.try_recv()), i);
  EXPECT_TRUE(std::holds_alternative<Empty>(slow.try_recv()));
}

TEST(Broadcast, ReceiverSeesClosedOnceEverySenderIsGone) {
  std::optional<Sender<int>> tx(std::in_place);
  auto rx = tx->subscribe();
  tx->send(5);
  { Sender<int> copy(*tx); }
  // The copied sender is already destroyed here, but the channel stays open as long as `tx` lives.
  EXPECT_EQ(std::get<int>(rx.try_recv()), 5);
  tx.reset();
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
}

TEST(Broadcast, AwaitingReceiverWakesOnSendFromAnotherThread) {
  asio::io_context io;
  Sender<std::string> tx;
  auto rx = tx.subscribe();
  std::thread t([&] {
    // Gives the receiver time to start waiting. The result does not depend on it, since the
    // subscription was made before the thread started.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send("hello");
  });
  auto r = run(io, rx.recv());
  t.join();
  EXPECT_EQ(std::get<std::string>(r), "hello");
}

TEST(Broadcast, DroppedReceiverNoLongerCounts) {
  Sender<int> tx;
  {
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndArrivalOrderIsKept) {
  asio::io_context io;
  base::AsyncRwLock lock;
  std::vector<std::string> order;
  // The name is taken by value so that it lives in the coroutine's frame. Moving the guard into
  // `keep` holds the lock after the coroutine has ended; otherwise the guard releases it on the
  // way out.
  auto reader = [&](std::string name, base::AsyncRwLock::Guard* keep) -> asio::awaitable<void> {
    auto g = co_await lock.lock_shared();
    order.push_back(name);
    if (keep) *keep = std::move(g);
  };
  auto writer = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.lock();
    order.push_back(name);
  };
  base::AsyncRwLock::Guard held;
  run(io, reader("r1", &held));
  // Held shared: a second reader gets in, a writer waits, and a reader behind the writer waits too.
  asio::co_spawn(io, reader("r2", nullptr), asio::detached);
  asio::co_spawn(io, writer("w"), asio::detached);
  asio::co_spawn(io, reader("r3", nullptr), asio::detached);
  io.restart();
  io.poll();  // waiters keep the context busy: run only what is ready
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"}));
  // The guard of "r2" ended with its coroutine, so this is the last shared hold and the writer can
  // go next, followed by "r3".
  held.release();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w", "r3"}));
}

}  // namespace
