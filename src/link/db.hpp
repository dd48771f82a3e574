// Storage work of the phone link: blocking storage calls run on a small thread pool of the link's
// own and are awaited. The work is passed as a named object by reference and every completion
// object is built as a named local: g++ 12 destroys a lambda (or braced temporary) that goes
// straight into a coroutine argument inside a co_await expression twice.
#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

#include "storage/pool.hpp"

namespace phone_link {

boost::asio::thread_pool& link_blocking_pool();

// Runs `work` on a pool thread and resumes on the caller's executor with its result. `work` may
// capture by reference what the awaiting frame keeps alive.
template <class F>
auto on_pool(const storage::Pool&, F& work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<R> out;
  std::exception_ptr failure;
  auto start = [&](auto handler) {
    asio::post(link_blocking_pool(), [&, handler = std::move(handler)]() mutable {
      try {
        out.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(ex, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace phone_link
