// The asynchronous runtime: one io_context run by a few worker threads, plus a bounded pool for
// blocking work (SQLite, libcurl, icon extraction) that coroutines await.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace util {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the workers and joins them; idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the result.
template <class F>
auto spawn_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, ex, fn = std::move(fn)](auto handler) mutable {
          asio::post(pool, [ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr ep;
            try { fn(); } catch (...) { ep = std::current_exception(); }
            asio::post(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, ex, &out, fn = std::move(fn)](auto handler) mutable {
          asio::post(pool, [ex, &out, fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr ep;
            try { out.emplace(fn()); } catch (...) { ep = std::current_exception(); }
            asio::post(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
          });
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace util
