#include "util/io_pool.hpp"

namespace util {

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    // A concurrency hint of 1: the context never wakes another thread for its handlers.
    contexts_.push_back(std::make_unique<IoContext>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_) threads_.emplace_back([io = c.get()] { io->run(); });
}

IoPool::~IoPool() { stop(); }

boost::asio::any_io_executor IoPool::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

void IoPool::stop() {
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void IoPool::shutdown() {
  for (auto& c : contexts_) c->shutdown();
}

}  // namespace util
