#include "core/pkg/async/runtime.hpp"

#include <thread>
#include <vector>

namespace zarvex::async {

asio::thread_pool& blocking_pool() {
  // Never destroyed: a blocked getaddrinfo must not hold up process exit.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

void run_threads(asio::io_context& io, unsigned n) {
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}

}  // namespace zarvex::async
