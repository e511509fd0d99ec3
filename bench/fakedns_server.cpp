// The fake DNS server alone, for load tests: serves on 127.0.0.1:PORT (0: any free port) from
// THREADS I/O threads as zarvex-client does (default: one per core), prints "ready PORT" and
// runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/internal/fakedns/fakedns.hpp"
#include "core/pkg/async/io_pool.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using namespace zarvex;
  std::string port = argc > 1 ? argv[1] : "0";
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                              : async::default_io_threads();
  asio::io_context io(1);
  async::IoPool pool(threads);
  auto log = std::make_shared<logger::Logger>("error");
  auto dns = fakedns::FakeDNS::create(io.get_executor(), config::FakeDNSConfig{}, log,
                                      std::make_shared<fakedns::Statistics>(), pool.executors());
  if (auto r = dns->start("127.0.0.1:" + port); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(dns->dns_endpoint()->port()));
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    dns->stop();
    io.stop();
  });
  io.run();
  pool.stop();
  return 0;
}
