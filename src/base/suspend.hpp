// The one way a coroutine here waits for something that is not an Asio operation (a lock, a signal,
// a snapshot being built, a reply from the main thread): it suspends and hands out what resumes it.
// Locks, signals and the link's waits are built on these.
#pragma once
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <tuple>

namespace base {

// A suspended coroutine's completion handler as a callable that any thread may run once, later or at
// once: it resumes the coroutine on its own executor, never on the caller's stack. (std::function
// needs a copyable target: the handler is kept behind a shared pointer.)
template <class... Values, class Handler>
std::function<void(Values...)> resume_later(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  auto h = std::make_shared<Handler>(std::move(handler));
  return [ex, h](Values... values) mutable {
    boost::asio::post(ex, [h, args = std::make_tuple(std::move(values)...)]() mutable {
      std::apply([&h](auto&&... a) { std::move (*h)(std::move(a)...); }, std::move(args));
    });
  };
}

// A suspended coroutine's handler as `suspend` hands it out: run it at once (it still resumes the
// coroutine on its own executor), or turn it into a resume_later callable to keep. Only what is kept
// is allocated.
template <class Handler, class... Values>
class Resumer {
 public:
  explicit Resumer(Handler handler) : handler_(std::move(handler)) {}
  void operator()(Values... values) && {
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex, [h = std::move(handler_), args = std::make_tuple(std::move(values)...)]() mutable {
      std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(args));
    });
  }
  std::function<void(Values...)> later() && { return resume_later<Values...>(std::move(handler_)); }

 private:
  Handler handler_;
};

// Suspends the awaiting coroutine and calls `start` with its Resumer; the coroutine continues with
// the values it is given. `start` runs before the suspension is seen by anyone, so it may resume at
// once (a value already there) or keep `std::move(resume).later()`.
// Not a coroutine: name the result before awaiting it (the g++ 12 note at util::spawn_blocking).
template <class... Values, class Start>
auto suspend(Start start) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(Values...)>(
      [start = std::move(start)](auto handler) mutable {
        start(Resumer<decltype(handler), Values...>(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace base
