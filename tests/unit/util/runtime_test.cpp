#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace
