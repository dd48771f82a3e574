// Threads that each run an io_context of their own. Work placed on one of them runs on its one
// thread from start to end: a connection's read completes, is handled and reads again without
// waking a second worker or passing through a strand, as handlers of a context shared by several
// threads do.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace util {

// Contexts whose pending work can be ended before any of them is destroyed: work waiting on one
// context may hold sockets and timers of another, which must not outlive their own.
class IoContext : public boost::asio::io_context {
 public:
  using execution_context::shutdown;
  using io_context::io_context;
};

class IoPool {
 public:
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The executor of the next thread in turn.
  boost::asio::any_io_executor next();

  // Half as many threads again, for long stretches of work a connection hands off (sealing a large
  // message), so that its thread goes on reading the others' frames meanwhile. Fewer than the
  // connections' threads: they keep cores free for those threads' reads.
  boost::asio::thread_pool& helpers() { return helpers_; }
  // The helpers of the pool whose thread asks; none off the pool's threads.
  static boost::asio::thread_pool* helpers_here();

  // Stops the threads and joins them, the helpers after the connections' threads; idempotent. Work
  // still pending is dropped with the pool.
  void stop();
  // Ends the pending work of a stopped pool, its contexts kept.
  void shutdown();

 private:
  class Helpers : public boost::asio::thread_pool {
   public:
    using execution_context::shutdown;
    using thread_pool::thread_pool;
  };
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<IoContext>> contexts_;
  std::vector<Guard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  Helpers helpers_;
};

}  // namespace util
