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
