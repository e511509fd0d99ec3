#include "core/pkg/async/io_pool.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace zarvex::async {

IoPool::IoPool(unsigned threads) {
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) {
    // A hint of 1: the context never runs on two threads, so it skips the hand-over between
    // threads when a handler posts to its own context.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    // Makes the context's reactor (its epoll, wake-up and timer descriptors) now rather than
    // on its first connection, so the process's descriptors do not grow with use.
    asio::steady_timer warm(*contexts_.back());
  }
  for (auto& c : contexts_) threads_.emplace_back([io = c.get()] { io->run(); });
}

IoPool::~IoPool() { stop(); }

asio::any_io_executor IoPool::next() {
  auto i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

std::vector<asio::any_io_executor> IoPool::executors() const {
  std::vector<asio::any_io_executor> out;
  for (const auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

void IoPool::stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

unsigned default_io_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace zarvex::async
