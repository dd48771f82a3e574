// An asynchronous pause on the calling coroutine's executor.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace claude_usage {

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(ex, d);
  auto op = t.async_wait(boost::asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace claude_usage
