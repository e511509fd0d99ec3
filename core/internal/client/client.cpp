/*
 * Runs the client's life cycle around a loopback SOCKS5 listener. The constructor prepares what
 * depends only on the configuration: logger, router, DNS-over-HTTPS resolver and throttles.
 * start() then brings up fake DNS, the dialer and last the listener, in that order, because the
 * listener's handler uses the other two. The accept loop gives each connection to the shared
 * SOCKS5 handler, which comes back through handle_connect() to have the dialer open a tunnel. One
 * State object per start carries the acceptor and the flags by which stop() and the accept loop
 * agree on the end.
 */
#include "core/internal/client/client.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/client/socks5/handler.hpp"
#include "core/internal/client/tunnel_dialer.hpp"
#include "core/internal/fakedns/fakedns.hpp"
#include "core/internal/routing/router.hpp"
#include "core/internal/throttle/deferred_throttle.hpp"
#include "core/internal/transport/factory.hpp"
#include "core/pkg/stream/socket_connection.hpp"
#include "core/pkg/net/peer_owner.hpp"

namespace zarvex::client {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the accept loop can treat a failure as an ordinary case.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The router chosen by the start configuration, or none.
std::shared_ptr<routing::Router> make_router(const config::RoutingConfig& r,
                                             const logger::LoggerPtr& log) {
  // Built-in mode wins over a rule list, and within it a non-empty routing_mode wins over the two
  // separate actions. An action that parse_action gives no value for falls back to direct for
  // chinese_action and to proxy for foreign_action.
  if (r.builtin_mode) {
    if (!r.routing_mode.empty()) return routing::Router::new_builtin_router_with_mode(r.routing_mode, log);
    return routing::Router::new_builtin_router(
        routing::parse_action(r.chinese_action).value_or(routing::Action::direct),
        routing::parse_action(r.foreign_action).value_or(routing::Action::proxy), log);
  }
  if (r.rules && !r.rules->empty()) {
    auto router = routing::Router::new_router(*r.rules, log);
    log->info("路由器已初始化，规则数: {}", r.rules->size());
    return router;
  }
  log->info("未配置路由规则，将使用默认代理模式");
  // A null router is a valid result: start_socks5_server() then leaves the handler's route
  // function empty.
  return nullptr;
}

}  // namespace

// Belongs to one run of the listener and is shared by the client and its accept task, so the task
// can still read it after stop() has dropped state_. Each start makes a new one, with its flags
// cleared.
struct Client::State {
  explicit State(asio::any_io_executor strand) : acceptor(strand), done(strand) {}
  tcp::acceptor acceptor;
  asio::steady_timer done;  // cancelled when the accept task ends
  // Set by stop() before it closes the acceptor, so the loop can tell that close from a passing
  // accept error.
  bool stopping = false;
  bool accepting = false;
  int port = 0;
  std::shared_ptr<socks5::Handler> handler;
  // What the exchanges hold open: stop ends it all, not only the listener.
  std::shared_ptr<socks5::LiveConnections> live = std::make_shared<socks5::LiveConnections>();
};

std::shared_ptr<Client> Client::create(asio::any_io_executor ex,
                                       std::shared_ptr<const config::Config> cfg,
                                       Options options) {
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<Client>(new Client(std::move(ex), std::move(cfg), std::move(options)));
}

std::shared_ptr<Client> Client::create(asio::any_io_executor ex,
                                       std::shared_ptr<const config::Config> cfg) {
  return create(std::move(ex), std::move(cfg), Options{});
}

Client::Client(asio::any_io_executor ex, std::shared_ptr<const config::Config> cfg,
               Options options)
    : ex_(std::move(ex)), cfg_(std::move(cfg)), options_(std::move(options)) {
  // The logger comes first because make_router() and the throttle message below write to it.
  log_ = options_.log_sink ? std::make_shared<logger::Logger>(cfg_->log_level, options_.log_sink)
                           : std::make_shared<logger::Logger>(cfg_->log_level);
  router_ = make_router(cfg_->client.routing, log_);
  doh_ = std::make_shared<doh::Resolver>(options_.doh ? *options_.doh
                                                      : doh::Resolver::default_options());
  // With a limit of zero or less, throttles_ keeps its default value and the dialer receives it
  // that way.
  if (cfg_->client.speed_limit > 0) {
    throttles_ = throttle::make_throttles(cfg_->client.speed_limit);
    if (throttles_.download)
      log_->info("全局限速器已启用: {} Mbps (后置消费模式)", cfg_->client.speed_limit);
  }
}

Client::~Client() = default;

// Zero can stand for "stopped" because a listening socket has a real port, even when the
// configured one is 0.
bool Client::running() const { return bound_port_.load() != 0; }

int Client::socks5_port() const { return bound_port_.load(); }

asio::awaitable<Result<void>> Client::start() {
  log_->info("启动 Zarvex 客户端...");
  auto fcfg = config::parse_fakedns_config(cfg_->client.fakedns);
  if (fcfg.enabled) {
    auto listen = fmt::format("{}:{}", fcfg.listen_addr, fcfg.listen_port);
    fake_dns_ = fakedns::FakeDNS::create(
        ex_, fcfg, log_, std::make_shared<fakedns::Statistics>(),
        options_.io_pool ? options_.io_pool->executors() : std::vector<asio::any_io_executor>{});
    // A fake DNS failure is logged but does not fail the start. The object stays in fake_dns_ so
    // that stop() can close it, and the running() check in start_socks5_server() keeps it away
    // from the handler.
    if (auto r = fake_dns_->start(listen); !r) {
      log_->error("启动 FakeDNS 失败: {}", r.error().text());
    } else {
      log_->info("FakeDNS 服务器启动: {}", listen);
    }
  }
  const auto& c = cfg_->client;
  // Must exist before the listener does, since handle_connect() refuses every request while
  // dialer_ is null.
  dialer_ = std::make_shared<TunnelDialer>(TunnelDialer::Parts{
      cfg_, transport::make_factory({c.ws_path, c.ws_ip, c.ws_tls}, *log_), doh_, throttles_,
      log_, options_.sleep, options_.setup_limit});
  if (c.speed_limit > 0) {
    log_->info("客户端配置 - 协议: {}, 服务器地址: {}, 加密: 启用, 限速: {} Mbps", c.protocol,
               c.server_addr, c.speed_limit);
  } else {
    log_->info("客户端配置 - 协议: {}, 服务器地址: {}, 加密: 启用, 限速: 无", c.protocol,
               c.server_addr);
  }
  co_return start_socks5_server();
}

// Publishes state_ and bound_port_ only once the socket is listening. After a failure both keep
// their old values, so a following stop() has only fake DNS to close.
Result<void> Client::start_socks5_server() {
  auto st = std::make_shared<State>(asio::make_strand(ex_));
  boost::system::error_code ec;
  auto port = cfg_->client.socks5_port;
  auto failed = [&](std::string_view op) {
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
    return fail(Error(fmt::format("listen tcp 127.0.0.1:{}: {}: {}", port, op, m))
                    .wrap("启动 SOCKS5 服务器失败"));
  };
  // Has to come before the cast to 16 bits: 65536 would wrap to 0 and quietly bind a port of the
  // system's choice.
  if (port < 0 || port > 65535) {
    return fail(Error(fmt::format("listen tcp: address {}: invalid port", port))
                    .wrap("启动 SOCKS5 服务器失败"));
  }
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
  st->acceptor.open(ep.protocol(), ec);
  if (ec) return failed("socket");
  ::fcntl(st->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Lets a restarted client bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  st->acceptor.bind(ep, ec);
  if (ec) return failed("bind");
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  // Asks the socket rather than the configuration, because a configured 0 makes the system choose
  // the port.
  st->port = st->acceptor.local_endpoint(ec).port();
  log_->info("SOCKS5 服务器启动在端口 {}", st->port);

  socks5::Handler::RouteFn route;
  if (router_) {
    route = [router = router_](std::string target) { return router->route(std::move(target)); };
  }
  // The callback holds a strong reference to the client, and state_ owns the handler, so the two
  // keep each other alive until stop() resets state_. This also keeps `this` valid inside the
  // accept task, which holds st.
  st->handler = std::make_shared<socks5::Handler>(
      [self = shared_from_this()](const socks5::Request& r) { return self->handle_connect(r); },
      std::move(route), cfg_->client.enable_udp);
  if (fake_dns_ && fake_dns_->running()) st->handler->set_fake_dns(fake_dns_);
  st->handler->set_live_connections(st->live);
  st->handler->set_log(log_);

  // Set before the task is spawned, so that a stop() arriving before its first step still waits
  // for it.
  st->accepting = true;
  // An expiry that is never reached turns the timer into a signal: only cancel() ends a wait on
  // it.
  st->done.expires_at(std::chrono::steady_clock::time_point::max());
  state_ = st;
  bound_port_ = st->port;
  asio::co_spawn(st->acceptor.get_executor(), accept_connections(st), asio::detached);
  return {};
}

// Accepts until stop() ends it. Failed accepts are retried after pauses of 5, 10, 20 ms and so on,
// doubling up to 1 s, and one success brings the pause back to 5 ms. A stop() during a pause is
// noticed when the pause is over.
asio::awaitable<void> Client::accept_connections(std::shared_ptr<State> st) {
  auto delay = 5ms;
  for (;;) {
    if (st->stopping) {
      log_->info("SOCKS5 接受连接循环已停止");
      break;
    }
    // The connection's thread for its whole life; without I/O threads, a strand of its own.
    auto conn_ex = options_.io_pool ? options_.io_pool->next()
                                    : asio::any_io_executor(asio::make_strand(ex_));
    auto [ec, socket] = co_await st->acceptor.async_accept(conn_ex, use_tuple);
    if (ec) {
      if (st->stopping || !st->acceptor.is_open()) break;
      // Out of descriptors and the like: wait and go on; only stop ends the server.
      log_->debug("接受连接失败: {}", ec.message());
      asio::steady_timer t(st->acceptor.get_executor(), delay);
      co_await t.async_wait(use_tuple);
      delay = std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
      continue;
    }
    delay = 5ms;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    boost::system::error_code ignored;
    // Sends small writes at once instead of holding them for earlier acknowledgements. The
    // connection works without it, so an error is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<stream::SocketConnection>(std::move(socket));
    auto handler = st->handler;
    auto log = log_;
    // The lambda itself is passed, not the awaitable it returns: co_spawn then keeps the captured
    // handler, connection and logger alive until the coroutine ends.
    asio::co_spawn(
        conn->executor(),
        [handler, conn, log]() -> asio::awaitable<void> {
          // Another user's program must not reach our tunnel: closed before a byte is read.
          if (!net::tcp_peer_is_same_user(conn->socket().native_handle())) {
            log->debug("拒绝其他用户的连接: {}", conn->remote_addr());
            conn->close();
            co_return;
          }
          auto r = co_await handler->handle(conn);
          if (!r) log->error("处理连接失败: {}", r.error().text());
        },
        asio::detached);
  }
  // Cleared before the cancel, which wakes only waits that have already begun: a later stop() must
  // see false and not wait on a timer nobody will cancel again.
  st->accepting = false;
  st->done.cancel();
}

// Each half runs only if its part exists, so this also cleans up after a failed start and does
// nothing but log when called again afterwards.
asio::awaitable<void> Client::stop() {
  log_->info("停止 Zarvex 客户端...");
  if (fake_dns_) {
    fake_dns_->stop();
    // A start that failed after it must find the port free when its failure is answered.
    co_await fake_dns_->closed();
    log_->info("FakeDNS 服务器已停止");
    fake_dns_.reset();
  }
  // The local copy keeps the State alive past the reset of state_ below.
  if (auto st = state_) {
    co_await asio::dispatch(st->acceptor.get_executor(), asio::use_awaitable);
    st->stopping = true;
    boost::system::error_code ec;
    st->acceptor.close(ec);
    if (ec) {
      log_->error("关闭 SOCKS5 监听器失败: {}", ec.message());
    } else {
      log_->info("SOCKS5 服务器已停止");
    }
    if (st->accepting) co_await st->done.async_wait(use_tuple);
    // Comes after the wait for the accept loop, so the loop hands out no further connection behind
    // it.
    st->live->close_all();
    // Cleared last, so running() stays true until the listener and the held connections have been
    // closed.
    bound_port_ = 0;
    state_.reset();
  }
}

asio::awaitable<Result<stream::ConnectionPtr>> Client::handle_connect(const socks5::Request& r) {
  // A local copy: a restart may replace the dialer while this tunnel is being opened.
  auto dialer = dialer_;
  if (!dialer) {  // before start() no transport is registered
    co_return fail(Error(fmt::format("不支持的传输协议: {}", cfg_->client.protocol))
                       .wrap("连接服务器失败"));
  }
  co_return co_await dialer->open_tunnel(r);
}

}  // namespace zarvex::client
