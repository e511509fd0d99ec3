#include "core/internal/client/client.hpp"

#include <fcntl.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/client/protocol.hpp"
#include "core/internal/client/socks5/handler.hpp"
#include "core/internal/crypto/cipher.hpp"
#include "core/internal/crypto/cipher_conn.hpp"
#include "core/internal/doh/dns_json.hpp"
#include "core/internal/fakedns/fakedns.hpp"
#include "core/internal/routing/router.hpp"
#include "core/internal/throttle/deferred_throttle.hpp"
#include "core/internal/transport/h2c/h2c_transport.hpp"
#include "core/internal/transport/kcp/kcp_transport.hpp"
#include "core/internal/transport/quic/quic_transport.hpp"
#include "core/internal/transport/frame.hpp"
#include "core/internal/transport/socket_connection.hpp"
#include "core/internal/transport/tcp/tcp_transport.hpp"
#include "core/internal/transport/transport.hpp"
#include "core/internal/transport/ws/ws_transport.hpp"

namespace zarvex::client {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kDefaultPath = "/api/v1/rpc/message";
constexpr std::string_view kQuicPath = "/api/v1/rpc";
constexpr auto kDialTimeout = 30s;
constexpr int kAttempts = 3;

std::string list_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// The router chosen by the start configuration, or none.
std::shared_ptr<routing::Router> make_router(const config::RoutingConfig& r,
                                             const logger::LoggerPtr& log) {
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
  return nullptr;
}

}  // namespace

struct Client::State {
  explicit State(asio::any_io_executor strand) : acceptor(strand), done(strand) {}
  tcp::acceptor acceptor;
  asio::steady_timer done;  // cancelled when the accept task ends
  bool stopping = false;
  bool accepting = false;
  int port = 0;
  std::shared_ptr<socks5::Handler> handler;
};

std::shared_ptr<Client> Client::create(asio::any_io_executor ex,
                                       std::shared_ptr<const config::Config> cfg,
                                       Options options) {
  return std::shared_ptr<Client>(new Client(std::move(ex), std::move(cfg), std::move(options)));
}

Client::Client(asio::any_io_executor ex, std::shared_ptr<const config::Config> cfg,
               Options options)
    : ex_(std::move(ex)), cfg_(std::move(cfg)), options_(std::move(options)) {
  log_ = options_.log_sink ? std::make_shared<logger::Logger>(cfg_->log_level, options_.log_sink)
                           : std::make_shared<logger::Logger>(cfg_->log_level);
  router_ = make_router(cfg_->client.routing, log_);
  factory_ = std::make_shared<transport::Factory>();
  doh_ = std::make_shared<doh::Resolver>(options_.doh ? *options_.doh
                                                      : doh::Resolver::default_options());
  if (cfg_->client.speed_limit > 0) {
    auto t = throttle::make_throttles(cfg_->client.speed_limit);
    download_ = t.download;
    upload_ = t.upload;
    if (download_) log_->info("全局限速器已启用: {} Mbps (后置消费模式)", cfg_->client.speed_limit);
  }
}

Client::~Client() = default;

bool Client::running() const { return state_ != nullptr; }

int Client::socks5_port() const { return state_ ? state_->port : 0; }

asio::awaitable<Result<void>> Client::start() {
  log_->info("启动 Zarvex 客户端...");
  auto fcfg = config::parse_fakedns_config(cfg_->client.fakedns);
  if (fcfg.enabled) {
    auto listen = fmt::format("{}:{}", fcfg.listen_addr, fcfg.listen_port);
    fake_dns_ = fakedns::FakeDNS::create(ex_, fcfg, log_, std::make_shared<fakedns::Statistics>());
    if (auto r = fake_dns_->start(listen); !r) {
      log_->error("启动 FakeDNS 失败: {}", r.error().text());
    } else {
      log_->info("FakeDNS 服务器启动: {}", listen);
    }
  }
  register_transports();
  const auto& c = cfg_->client;
  if (c.speed_limit > 0) {
    log_->info("客户端配置 - 协议: {}, 服务器地址: {}, 加密: 启用, 限速: {} Mbps", c.protocol,
               c.server_addr, c.speed_limit);
  } else {
    log_->info("客户端配置 - 协议: {}, 服务器地址: {}, 加密: 启用, 限速: 无", c.protocol,
               c.server_addr);
  }
  co_return start_socks5_server();
}

void Client::register_transports() {
  const auto& c = cfg_->client;
  std::string path = c.ws_path.empty() ? std::string(kDefaultPath) : c.ws_path;
  factory_->add(std::make_shared<transport::tcp::TCPTransport>());
  auto ws = std::make_shared<transport::ws::WSTransport>(path);
  if (!c.ws_ip.empty()) {
    ws->set_ws_ip(c.ws_ip);
    log_->info("WebSocket 使用指定 IP: {}", c.ws_ip);
  }
  if (c.ws_tls) {
    ws->set_ws_tls(true);
    log_->info("WebSocket 启用 TLS (wss://)");
  }
  factory_->add(ws);
  factory_->add(std::make_shared<transport::kcp::KCPTransport>());
  factory_->add(std::make_shared<transport::h2c::H2CTransport>(path));
  factory_->add(transport::quic::make_quic_transport(std::string(kQuicPath)));
  log_->info("已注册传输协议: {}", list_text(factory_->list()));
}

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
  if (port < 0 || port > 65535) {
    return fail(Error(fmt::format("listen tcp: address {}: invalid port", port))
                    .wrap("启动 SOCKS5 服务器失败"));
  }
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
  st->acceptor.open(ep.protocol(), ec);
  if (ec) return failed("socket");
  ::fcntl(st->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  st->acceptor.bind(ep, ec);
  if (ec) return failed("bind");
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  st->port = st->acceptor.local_endpoint(ec).port();
  log_->info("SOCKS5 服务器启动在端口 {}", st->port);

  std::weak_ptr<Client> weak = weak_from_this();
  socks5::Handler::RouteFn route;
  if (router_) {
    route = [router = router_](std::string target) { return router->route(std::move(target)); };
  }
  st->handler = std::make_shared<socks5::Handler>(
      [self = shared_from_this()](const socks5::Request& r) { return self->handle_connect(r); },
      std::move(route), cfg_->client.enable_udp);
  if (fake_dns_ && fake_dns_->running()) st->handler->set_fake_dns(fake_dns_);

  st->accepting = true;
  st->done.expires_at(std::chrono::steady_clock::time_point::max());
  state_ = st;
  asio::co_spawn(st->acceptor.get_executor(), accept_connections(st), asio::detached);
  return {};
}

asio::awaitable<void> Client::accept_connections(std::shared_ptr<State> st) {
  auto delay = 5ms;
  for (;;) {
    if (st->stopping) {
      log_->info("SOCKS5 接受连接循环已停止");
      break;
    }
    tcp::socket socket(asio::make_strand(ex_));
    auto [ec] = co_await st->acceptor.async_accept(socket, use_tuple);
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
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<transport::SocketConnection>(std::move(socket));
    auto handler = st->handler;
    auto log = log_;
    asio::co_spawn(
        conn->executor(),
        [handler, conn, log]() -> asio::awaitable<void> {
          auto r = co_await handler->handle(conn);
          if (!r) log->error("处理连接失败: {}", r.error().text());
        },
        asio::detached);
  }
  st->accepting = false;
  st->done.cancel();
}

asio::awaitable<void> Client::stop() {
  log_->info("停止 Zarvex 客户端...");
  if (fake_dns_) {
    fake_dns_->stop();
    log_->info("FakeDNS 服务器已停止");
    fake_dns_.reset();
  }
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
    state_.reset();
  }
}

asio::awaitable<void> Client::pause(Duration d) {
  if (options_.sleep) {
    co_await options_.sleep(d);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

asio::awaitable<Result<transport::ConnectionPtr>> Client::connect_to_server() {
  const auto& c = cfg_->client;
  auto transport = factory_->get(c.protocol);
  if (!transport) co_return fail(fmt::format("不支持的传输协议: {}", c.protocol));

  auto hp = doh::parse_host_port(c.server_addr);
  std::vector<std::string> addresses;
  if (!c.ws_ip.empty() && c.protocol == "ws") {
    log_->debug("已配置 ws_ip，跳过 DoH 解析");
    addresses.push_back(c.server_addr);
  } else if (hp.is_ip) {
    addresses.push_back(c.server_addr);
  } else {
    log_->debug("使用Cloudflare DoH解析域名: {}", hp.host);
    auto resolved = co_await doh_->resolve_addr_all(c.server_addr);
    if (!resolved) {
      log_->error("DoH解析失败，尝试使用原始地址: {}", resolved.error().text());
      addresses.push_back(c.server_addr);
    } else {
      addresses = std::move(*resolved);
      log_->debug("DoH解析成功: {} -> {} (共{}个IP)", c.server_addr, list_text(addresses),
                  addresses.size());
    }
  }
  if (addresses.empty()) co_return fail(fmt::format("no addresses to dial for {}", c.server_addr));

  std::optional<Error> last;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto& addr = addresses[i];
    log_->debug("尝试连接到服务器 [{}/{}]: {}", i + 1, addresses.size(), addr);
    Duration pause_for = 2s;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      std::string target = addr;
      auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
      auto dialled = co_await transport->dial(std::move(target), deadline);
      if (dialled) {
        log_->debug("成功连接到服务器: {}", addr);
        co_return std::move(*dialled);
      }
      last = dialled.error();
      if (attempt < kAttempts) {
        log_->warn("连接失败 {}，重试 {}/{}: {}", addr, attempt, kAttempts - 1, last->text());
        co_await pause(pause_for);
        pause_for = std::chrono::duration_cast<Duration>(pause_for * 3 / 2);
      } else {
        log_->debug("连接失败: {} - {}", addr, last->text());
      }
    }
  }
  if (addresses.size() == 1) co_return fail(*last);
  co_return fail(last->wrap_as(fmt::format("连接到所有地址都失败了 (尝试了{}个): {}",
                                           addresses.size(), last->text())));
}

asio::awaitable<Result<transport::ConnectionPtr>> Client::handle_connect(const socks5::Request& r) {
  socks5::Request request = r;  // the caller's may not outlive a suspension
  auto dialled = co_await connect_to_server();
  if (!dialled) co_return fail(dialled.error().wrap("连接服务器失败"));
  auto conn = std::move(*dialled);

  // Handshake: a fresh key, sent in clear; the reply comes ciphered from position 0.
  std::uint8_t key[kRandomKeySize];
  if (RAND_bytes(key, sizeof key) != 1) {
    conn->close();
    co_return fail(Error("crypto/rand: RAND_bytes failed").wrap("生成随机密钥失败").wrap("握手认证失败"));
  }
  crypto::Cipher cipher(key);
  auto handshake = [&]() -> asio::awaitable<Result<void>> {
    auto hello = encode_handshake_request(cfg_->client.token, key);
    if (auto s = co_await transport::write_frame(*conn, hello); !s) co_return fail(s.error());
    std::vector<std::uint8_t> frame;
    if (auto r = co_await transport::read_frame(*conn, frame, kMaxFrameSize); !r)
      co_return fail(r.error());
    auto plain = cipher.decrypt(frame);
    auto reply = parse_handshake_response(plain);
    if (!reply) co_return fail(reply.error());
    if (!reply->success) co_return fail(fmt::format("认证失败: {}", reply->message), ErrorKind::refused);
    co_return Result<void>{};
  };
  if (auto h = co_await handshake(); !h) {
    conn->close();
    co_return fail(h.error().wrap("握手认证失败"));
  }

  TargetInfo target{request.address, request.port, request.command,
                    static_cast<std::uint8_t>(request.command == socks5::kCmdUDPAssociate ? 1 : 0)};
  auto sealed = cipher.encrypt(encode_target_info(target));
  if (auto s = co_await transport::write_frame(*conn, sealed); !s) {
    conn->close();
    co_return fail(s.error().wrap("发送目标信息失败"));
  }
  transport::ConnectionPtr tunnel =
      std::make_shared<crypto::CipherConn>(std::move(conn), cipher, download_, upload_);
  co_return tunnel;
}

}  // namespace zarvex::client
