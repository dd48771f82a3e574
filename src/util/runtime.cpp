/*
 * Starts the workers that run the shared io_context, and takes them and the pools down in a fixed
 * order.
 */
#include "util/runtime.hpp"

#include <algorithm>

namespace util {

Runtime::Runtime(unsigned workers, unsigned blocking_threads, unsigned connection_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads), connections_(connection_threads) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

// hardware_concurrency may return 0 when the count is unknown; the clamp makes that 2.
unsigned Runtime::default_connection_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  connections_.stop();
  blocking_.stop();
  blocking_.join();
  // The workers and the blocking pool are joined by now, so none of their threads still runs a
  // handler while pending ones are destroyed.
  io_.shutdown();
  connections_.shutdown();
  blocking_.shutdown();
}

}  // namespace util
