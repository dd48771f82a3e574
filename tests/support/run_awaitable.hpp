// Runs an awaitable to completion on a private io_context, for tests of coroutines that need no runtime.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace test_support
