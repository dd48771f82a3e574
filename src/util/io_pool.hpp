// Threads that each run an io_context of their own. Work placed on one of them runs on its one
// thread from start to end: a connection's read completes, is handled and reads again without
// waking a second worker or passing through a strand, as handlers of a context shared by several
// threads do.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

  // Stops the threads and joins them; idempotent. Work still pending is dropped with the pool.
  void stop();
  // Ends the pending work of a stopped pool, its contexts kept.
  void shutdown();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<IoContext>> contexts_;
  std::vector<Guard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace util
