// The I/O threads: one single-threaded io_context per thread. A connection and everything it
// opens live on one of them, so its completions never hand over between threads (measured:
// the hand-over costs more than the copying).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zarvex::async {

namespace asio = boost::asio;

class IoPool {
 public:
  // Starts `threads` threads (at least one), each running its own context.
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The contexts in turn, for the next connection.
  asio::any_io_executor next();
  // One executor per thread, in a fixed order.
  std::vector<asio::any_io_executor> executors() const;
  std::size_t size() const { return contexts_.size(); }

  // Ends every context and joins its thread; work still queued is dropped.
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// Threads for connections on this machine: one per core, between 1 and 8.
unsigned default_io_threads();

}  // namespace zarvex::async
