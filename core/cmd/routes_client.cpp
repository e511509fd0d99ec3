// Start, stop, restart, status and configuration of the one tunnel client.
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/cmd/api/envelope.hpp"
#include "core/cmd/routes.hpp"

namespace zarvex::routes {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api::HttpReply;
using api::HttpRequest;

namespace {

constexpr auto kStartWait = 2s;
constexpr auto kRestartPause = 500ms;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool port_free(std::int64_t port) {
  if (port < 0 || port > 65535) return true;  // the listener reports it
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                             static_cast<std::uint16_t>(port));
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(1, ec);
  return !ec;
}

json::Value start_result(const config::Config& c) {
  json::Value v = json::Value::object();
  v["server_addr"] = c.client.server_addr;
  v["socks5_port"] = c.client.socks5_port;
  return v;
}

// Makes and starts a client; gives it running, or the start's failure with the client
// already stopped (a half-started client must not keep its fake DNS port).
asio::awaitable<Result<std::shared_ptr<client::Client>>> launch(
    State& s, std::shared_ptr<const config::Config> cfg) {
  client::Client::Options options;
  options.io_pool = s.io_pool;
  auto c = client::Client::create(s.ex, std::move(cfg), std::move(options));
  auto began = std::chrono::steady_clock::now();
  auto r = co_await c->start();
  if (!r) {
    co_await c->stop();
    co_return fail(r.error());
  }
  auto left = kStartWait - (std::chrono::steady_clock::now() - began);
  if (left > 0s) co_await sleep_for(left);
  co_return c;
}

asio::awaitable<HttpReply> start(std::shared_ptr<State> s, HttpRequest req) {
  // A body with more after its JSON value was cut or joined by mistake: nothing in it is
  // taken for the caller's intent.
  auto body = json::parse_exactly(req.body);
  if (!body) co_return api::invalid_body(body.error());
  if (!body->is_object() && !body->is_null()) {
    co_return api::invalid_body(json::type_error(*body, "", "main.StartRequest"));
  }
  const json::Value* raw = json::lookup(*body, "config");
  if (!raw) {
    co_return api::envelope(400, false, "Invalid config JSON: unexpected end of JSON input");
  }
  if (raw->is_null()) co_return api::envelope(400, false, "Invalid config JSON: config is null");
  auto cfg = config::read_config(*raw);
  if (!cfg) co_return api::envelope(400, false, "Invalid config JSON: " + cfg.error().text());
  // A client that could carry nothing must not be reported started.
  if (auto usable = config::check_usable(*cfg); !usable) {
    co_return api::envelope(400, false, "Invalid config: " + usable.error().text());
  }
  auto shared = std::make_shared<const config::Config>(std::move(*cfg));

  auto guard = co_await s->client_mu.lock();
  if (s->current_client) co_return api::replies::already_running();
  if (!port_free(shared->client.socks5_port)) {
    auto text = fmt::format("socks5_port {} is already in use", shared->client.socks5_port);
    std::fprintf(stderr, "%s\n", text.c_str());
    co_return api::envelope(500, false, "Failed to start Zarvex client: " + text);
  }
  auto launched = co_await launch(*s, shared);
  if (!launched) {
    co_return api::envelope(500, false, "Failed to start Zarvex client: " + launched.error().text());
  }
  s->current_client = std::move(*launched);
  s->current_config = shared;
  co_return api::ok("Zarvex client started successfully", start_result(*shared));
}

asio::awaitable<HttpReply> stop(std::shared_ptr<State> s, HttpRequest) {
  auto guard = co_await s->client_mu.lock();
  if (!s->current_client) co_return api::replies::idle();
  co_await s->current_client->stop();
  s->current_client.reset();
  s->current_config.reset();
  co_return api::replies::stopped();
}

asio::awaitable<HttpReply> restart(std::shared_ptr<State> s, HttpRequest) {
  auto guard = co_await s->client_mu.lock();
  if (!s->current_client || !s->current_config) co_return api::replies::idle();
  auto cfg = s->current_config;
  co_await s->current_client->stop();
  s->current_client.reset();
  s->current_config.reset();
  co_await sleep_for(kRestartPause);
  auto launched = co_await launch(*s, cfg);
  if (!launched) {
    co_return api::envelope(500, false,
                            "Failed to restart Zarvex client: " + launched.error().text());
  }
  s->current_client = std::move(*launched);
  s->current_config = cfg;
  co_return api::ok("Zarvex client restarted successfully", start_result(*cfg));
}

asio::awaitable<HttpReply> status(std::shared_ptr<State> s, HttpRequest) {
  bool running;
  {
    auto guard = co_await s->client_mu.lock();
    running = s->current_client != nullptr;
  }
  json::Value data = json::Value::object();
  data["running"] = running;
  co_return api::ok("Status retrieved successfully", data);
}

asio::awaitable<HttpReply> config_view(std::shared_ptr<State> s, HttpRequest) {
  std::shared_ptr<const config::Config> cfg;
  {
    auto guard = co_await s->client_mu.lock();
    cfg = s->current_config;
  }
  if (!cfg) co_return api::replies::idle();
  co_return api::ok("Config retrieved successfully", config::config_view(*cfg));
}

template <auto F>
api::Handler bind(const std::shared_ptr<State>& s) {
  return [s](HttpRequest r) { return F(s, std::move(r)); };
}

}  // namespace

void add_client_routes(std::vector<api::Route>& t, std::shared_ptr<State> s) {
  t.push_back({"POST", "/api/v1/client/start", "启动Zarvex客户端", bind<start>(s)});
  t.push_back({"POST", "/api/v1/client/stop", "停止Zarvex客户端", bind<stop>(s)});
  t.push_back({"POST", "/api/v1/client/restart", "重启Zarvex客户端", bind<restart>(s)});
  t.push_back({"GET", "/api/v1/client/status", "获取客户端状态", bind<status>(s)});
  t.push_back({"GET", "/api/v1/client/config", "获取当前运行的客户端配置", bind<config_view>(s)});
}

asio::awaitable<void> shutdown(std::shared_ptr<State> s) {
  auto guard = co_await s->client_mu.lock();
  if (s->current_client) {
    std::fputs("正在停止 Zarvex 客户端...\n", stdout);
    std::fflush(stdout);
    co_await s->current_client->stop();
    s->current_client.reset();
    s->current_config.reset();
  }
  if (s->speed_manager) s->speed_manager->stop();
}

}  // namespace zarvex::routes
