#include "util/io_pool.hpp"

#include <algorithm>

namespace util {

namespace {
thread_local IoPool* this_pool = nullptr;
}  // namespace

IoPool::IoPool(unsigned threads) : helpers_(std::max(1u, (threads + 1) / 2)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    // A concurrency hint of 1: the context never wakes another thread for its handlers.
    contexts_.push_back(std::make_unique<IoContext>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_)
    threads_.emplace_back([this, io = c.get()] {
      this_pool = this;
      io->run();
    });
}

boost::asio::thread_pool* IoPool::helpers_here() { return this_pool ? &this_pool->helpers_ : nullptr; }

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
  // A helper's work refers to a connection's coroutine: it ends before the coroutines may be dropped.
  helpers_.stop();
  helpers_.join();
}

void IoPool::shutdown() {
  for (auto& c : contexts_) c->shutdown();
  helpers_.shutdown();
}

}  // namespace util
