/*
 * Starts n - 1 helper threads beside the caller and joins them all before returning; 0 acts as 1.
 */
#include "core/pkg/async/runtime.hpp"

#include <thread>
#include <vector>

namespace zarvex::async {

void run_threads(asio::io_context& io, unsigned n) {
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}

}  // namespace zarvex::async
