// The asynchronous runtime: one io_context run by a few worker threads, a pool of threads with a
// context each for the phones' connections, plus a bounded pool for blocking work (SQLite, libcurl,
// icon extraction) that coroutines await.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/io_pool.hpp"
#include "util/keyed_threads.hpp"

namespace util {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4,
                   unsigned connection_threads = default_connection_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // Where connections run, each on one thread (see IoPool).
  IoPool& connections() { return connections_; }

  // One a core up to four: a push to many phones is written on all of them; idle, they cost nothing.
  static unsigned default_connection_threads();

  // Stops the workers and joins them, then ends the work still pending on every context; idempotent.
  void stop();

 private:
  class BlockingPool : public asio::thread_pool {
   public:
    using execution_context::shutdown;
    using thread_pool::thread_pool;
  };

  IoContext io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool blocking_;
  IoPool connections_;
  std::vector<std::thread> threads_;
};

namespace detail {
template <class F, class R = std::invoke_result_t<F>>
struct BlockingJob {
  explicit BlockingJob(F f) : fn(std::move(f)) {}
  F fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  std::exception_ptr error;
  void run() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        out.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
};
}  // namespace detail

namespace detail {
// Hands `run` to the threads it is meant for: a pool, or the threads of one key (KeyedThreads).
struct PoolPlace {
  asio::thread_pool* pool;
  template <class G>
  void post(G run) const {
    asio::post(*pool, std::move(run));
  }
};
struct KeyedPlace {
  KeyedThreads* threads;
  std::string key;
  template <class G>
  void post(G run) const {
    // The threads take copyable jobs; the handler inside is moved once, when it runs.
    auto held = std::make_shared<G>(std::move(run));
    threads->post(key, [held] { (*held)(); });
  }
};

template <class F, class R, class Place>
asio::awaitable<R> await_blocking(Place place, std::unique_ptr<BlockingJob<F, R>> job) {
  auto ex = co_await asio::this_coro::executor;
  auto* raw = job.get();
  // Called at once by async_initiate, while this frame holds `place`.
  auto initiate = [&place, raw, ex](auto handler) {
    place.post([raw, ex, handler = std::move(handler)]() mutable {
      raw->run();
      asio::post(ex, std::move(handler));
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  co_await std::move(op);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->out);
}
}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result; the
// one way the program runs blocking work (storage's own pool goes through it too).
//
// The g++ 12 note, for every coroutine here: g++ 12 destroys a temporary of a co_await expression
// twice (a lambda or braced value passed straight into a coroutine, a message built in the call)
// and copies closure parameters of coroutines bitwise, which corrupts captured strings and
// handles. So the work travels in a heap job the coroutine frame owns, never as a closure
// parameter, and callers name every operation and argument before awaiting it:
//   auto op = spawn_blocking(pool, [captures] { ... });
//   auto r = co_await std::move(op);
template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>>> spawn_blocking(asio::thread_pool& pool, F&& fn) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn>;
  return detail::await_blocking<Fn, R>(detail::PoolPlace{&pool},
                                       std::make_unique<detail::BlockingJob<Fn, R>>(std::forward<F>(fn)));
}

// The same on the threads of `key`.
template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>>> spawn_blocking(KeyedThreads& threads, std::string key, F&& fn) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn>;
  detail::KeyedPlace place{&threads, std::move(key)};  // named: never a temporary handed to a coroutine
  auto job = std::make_unique<detail::BlockingJob<Fn, R>>(std::forward<F>(fn));
  return detail::await_blocking<Fn, R>(std::move(place), std::move(job));
}

}  // namespace util
