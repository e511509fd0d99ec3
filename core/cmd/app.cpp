#include "core/cmd/app.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/cmd/api/envelope.hpp"
#include "core/cmd/api/http_server.hpp"
#include "core/cmd/routes.hpp"
#include "core/pkg/async/io_pool.hpp"

namespace zarvex::app {

namespace asio = boost::asio;

namespace {

void print_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_banner(int port, const std::vector<api::Route>& routes) {
  std::string b = fmt::format("Zarvex API 服务器正在运行在 http://localhost:{}\n可用的端点:\n", port);
  for (const auto& r : routes)
    b += fmt::format("  - {:<4} {:<22}  - {}\n", r.method, r.path, r.description);
  b += "\n按 Ctrl+C 停止...";
  print_line(b);
}

api::Route health_route() {
  return {"GET", "/api/v1/health", "健康检查", [](api::HttpRequest) -> asio::awaitable<api::HttpReply> {
            json::Value data = json::Value::object();
            data["status"] = "healthy";
            data["timestamp"] = static_cast<std::int64_t>(std::time(nullptr));
            co_return api::ok("OK", data);
          }};
}

// Connections come and go in bursts, and glibc keeps in its arenas what a burst freed: a
// long run would keep the resident size of its busiest moment, and more as the heap fragments.
constexpr auto kReleaseMemoryEvery = std::chrono::seconds(15);

asio::awaitable<void> release_memory_periodically() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(kReleaseMemoryEvery);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // On the control API's thread, off the I/O threads: a trim walks every arena. Not on the
    // blocking pool, which would start a thread for it every time.
    ::malloc_trim(0);
  }
}

}  // namespace

int run(int port) {
  print_line(fmt::format("启动 Zarvex API 服务器在端口 {}...", port));

  // The control API on this thread; connections on the I/O threads.
  asio::io_context io(1);
  auto io_pool = std::make_shared<async::IoPool>(async::default_io_threads());
  auto state = std::make_shared<routes::State>(io.get_executor(), io_pool);

  std::vector<api::Route> table;
  table.push_back(health_route());
  routes::add_client_routes(table, state);
  routes::add_speed_routes(table, state);

  api::HttpServer server(io.get_executor(), port, std::move(table));
  int exit_code = 0;

  asio::co_spawn(io, release_memory_periodically(), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          print_line("\n正在停止 API 服务器...");
          co_await routes::shutdown(state);
          print_line("API 服务器已停止");
          std::fflush(stdout);
          _exit(0);
        },
        asio::detached);
  });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        print_banner(port, server.routes());
        if (auto r = server.listen(); !r) {
          std::fprintf(stderr, "启动 HTTP 服务器失败: %s\n", r.error().text().c_str());
          std::fflush(stderr);
          exit_code = 1;
          io.stop();
          co_return;
        }
        co_await server.serve();
      },
      asio::detached);

  io.run();
  return exit_code;
}

}  // namespace zarvex::app
