// Awaiting several operations side by side: the one join of the program (a batch of blocking jobs
// started together, each through util::spawn_blocking, is awaited through it) and the one race (an
// operation against its time limit).
#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace util {

namespace detail {
template <class T>
struct Join {
  explicit Join(std::vector<boost::asio::awaitable<T>> o) : ops(std::move(o)), slots(ops.size()), left(ops.size()) {}
  std::vector<boost::asio::awaitable<T>> ops;
  std::vector<std::optional<T>> slots;
  std::atomic<std::size_t> left;
  std::mutex m;
  std::exception_ptr error;  // the first one thrown
};

template <class T>
boost::asio::awaitable<std::vector<T>> await_join(std::unique_ptr<Join<T>> join) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto* j = join.get();
  if (!j->ops.empty()) {
    auto initiate = [j, ex](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      for (std::size_t i = 0; i < j->ops.size(); ++i)
        asio::co_spawn(ex, std::move(j->ops[i]), [j, i, h, ex](std::exception_ptr e, T value) {
          if (e) {
            std::lock_guard lock(j->m);
            if (!j->error) j->error = e;
          } else {
            j->slots[i].emplace(std::move(value));
          }
          if (j->left.fetch_sub(1) == 1) asio::post(ex, [h]() mutable { std::move (*h)(); });
        });
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    co_await std::move(op);
  }
  if (j->error) std::rethrow_exception(j->error);
  std::vector<T> out;
  out.reserve(j->slots.size());
  for (auto& s : j->slots) out.push_back(std::move(*s));
  co_return out;
}

template <class V, class A, class B>
boost::asio::awaitable<V> race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = std::move(a) || std::move(b);
  co_return co_await std::move(both);
}

template <class V, class A, class B>
boost::asio::awaitable<V> race_on_strand(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto op = asio::co_spawn(asio::make_strand(ex), race<V>(std::move(a), std::move(b)), asio::use_awaitable);
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs every operation side by side on the awaiting coroutine's executor and resumes once the last
// is done, with their results in their order. When any throws, the first exception is rethrown, once
// all are done. Not a coroutine: name the result before awaiting it (the g++ 12 note at
// util::spawn_blocking). T must be default-constructible (co_spawn hands one with an exception).
template <class T>
boost::asio::awaitable<std::vector<T>> join_all(std::vector<boost::asio::awaitable<T>> ops) {
  return detail::await_join<T>(std::make_unique<detail::Join<T>>(std::move(ops)));
}

// The first of two operations to end, the other cancelled and awaited: what `a || b` gives, always on
// a strand of its own. Both sides, and the cancellation the first sends the second, then never run at
// once on a context of several threads, where a cancellation lost between them leaves the race
// waiting on a side that never ends. Not a coroutine: name the result before awaiting it.
template <class A, class B>
auto first_of(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  using V = typename decltype(std::move(a) || std::move(b))::value_type;
  return detail::race_on_strand<V>(std::move(a), std::move(b));
}

}  // namespace util
