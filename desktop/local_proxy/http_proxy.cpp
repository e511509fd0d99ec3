#include "desktop/local_proxy/http_proxy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/local_proxy/request.hpp"
#include "desktop/local_proxy/socks5_client.hpp"

namespace quorvane::local_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using records::fail;
using records::Result;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBuffer = 8192;
constexpr int kBacklog = 1024;
constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kReply400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kReply502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// The core keeps running after we exit: no socket of ours may leak into it.
void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void print_error(const std::string& line) {
  std::cerr << line << '\n' << std::flush;
}

asio::awaitable<Result<void>> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            kNoThrow);
  (void)n;
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_text(tcp::socket& socket, std::string_view text) {
  auto op = write_all(socket, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  co_return co_await std::move(op);
}

// Reads one SOCKS5 reply; `buffer` keeps what was read, for the next reply or the relay.
asio::awaitable<Result<void>> read_reply(tcp::socket& socket, std::vector<std::uint8_t>& buffer,
                                         Result<std::size_t> (*parse)(
                                             std::span<const std::uint8_t>)) {
  std::array<std::uint8_t, 512> chunk{};
  while (true) {
    auto taken = parse(buffer);
    if (!taken) co_return fail(taken.error());
    if (*taken > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*taken));
      co_return Result<void>{};
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return fail(ec == asio::error::eof ? "SOCKS5 server closed the connection"
                                                  : ec.message());
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// RFC 1928 CONNECT through the SOCKS5 server at 127.0.0.1:socks_port.
asio::awaitable<Result<tcp::socket>> socks5_connect(std::uint16_t socks_port,
                                                    const std::string& host,
                                                    std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto request = socks5::encode_connect(host, port);
  if (!request) co_return fail(request.error());

  tcp::socket socket(executor);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fail(std::system_category().message(errno));
  boost::system::error_code assign_error;
  socket.assign(tcp::v4(), fd, assign_error);
  if (assign_error) {
    ::close(fd);
    co_return fail(assign_error.message());
  }
  const tcp::endpoint proxy(asio::ip::address_v4::loopback(), socks_port);
  auto [ec] = co_await socket.async_connect(proxy, kNoThrow);
  if (ec) co_return fail(ec.message());

  const auto greeting = socks5::encode_greeting();
  if (auto sent = co_await write_all(socket, greeting); !sent) co_return fail(sent.error());
  std::vector<std::uint8_t> buffer;
  if (auto read = co_await read_reply(socket, buffer, &socks5::parse_method_reply); !read) {
    co_return fail(read.error());
  }
  if (auto sent = co_await write_all(socket, *request); !sent) co_return fail(sent.error());
  if (auto read = co_await read_reply(socket, buffer, &socks5::parse_connect_reply); !read) {
    co_return fail(read.error());
  }
  // We send nothing before the reply, so no target bytes can follow it yet.
  co_return std::move(socket);
}

// One direction: `from` to `to`; at the end of `from`, `to`'s write half is shut down.
asio::awaitable<boost::system::error_code> copy_one_way(tcp::socket& from, tcp::socket& to) {
  std::array<std::uint8_t, kRelayBuffer> buffer{};
  while (true) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (read_ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return boost::system::error_code{};
    }
    if (read_ec) co_return read_ec;
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                          kNoThrow);
    (void)written;
    if (write_ec) co_return write_ec;
  }
}

// Both directions at once, until both have ended or either fails.
asio::awaitable<Result<void>> relay(tcp::socket& client, tcp::socket& upstream) {
  auto up = [&]() -> asio::awaitable<boost::system::error_code> {
    auto ec = co_await copy_one_way(client, upstream);
    if (ec) {
      boost::system::error_code ignored;
      upstream.close(ignored);  // the other direction is abandoned
    }
    co_return ec;
  };
  auto down = [&]() -> asio::awaitable<boost::system::error_code> {
    auto ec = co_await copy_one_way(upstream, client);
    if (ec) {
      boost::system::error_code ignored;
      client.close(ignored);
    }
    co_return ec;
  };
  auto up_task = up();
  auto down_task = down();
  auto both = std::move(up_task) && std::move(down_task);
  auto [up_ec, down_ec] = co_await std::move(both);
  // A direction cut short by the other's failure reports operation_aborted or a bad descriptor.
  const auto first = (up_ec && up_ec != asio::error::operation_aborted &&
                      up_ec != asio::error::bad_descriptor)
                         ? up_ec
                         : down_ec ? down_ec : up_ec;
  if (first) co_return fail(first.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_connect_request(tcp::socket& client, const ProxyRequest& req,
                                                     std::span<const std::uint8_t> early,
                                                     const HttpProxyConfig& config) {
  auto upstream = co_await socks5_connect(config.socks_port, req.host, req.port);
  if (!upstream) {
    print_error("SOCKS5连接失败 " + req.host + ":" + std::to_string(req.port) + " - " +
                upstream.error());
    co_return co_await write_text(client, kReply502);
  }
  if (auto sent = co_await write_text(client, kReply200); !sent) co_return sent;
  // Bytes the client sent ahead of our answer (a TLS hello, say) belong to the target.
  if (!early.empty()) {
    if (auto sent = co_await write_all(*upstream, early); !sent) co_return sent;
  }
  if (auto relayed = co_await relay(client, *upstream); !relayed) {
    print_error("隧道传输错误: " + relayed.error());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_plain_request(tcp::socket& client, const ProxyRequest& req,
                                                   std::span<const std::uint8_t> first_bytes,
                                                   const HttpProxyConfig& config) {
  if (req.status == ProxyRequestStatus::bad_request) {
    co_return co_await write_text(client, kReply400);
  }
  auto upstream = co_await socks5_connect(config.socks_port, req.host, req.port);
  if (!upstream) {
    print_error("SOCKS5连接失败 " + req.host + ":" + std::to_string(req.port) + " - " +
                upstream.error());
    co_return co_await write_text(client, kReply502);
  }
  if (auto sent = co_await write_all(*upstream, first_bytes); !sent) co_return sent;
  if (auto relayed = co_await relay(client, *upstream); !relayed) {
    print_error("HTTP传输错误: " + relayed.error());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_proxy_connection(tcp::socket& client,
                                                      const HttpProxyConfig& config) {
  // The head is gathered until its empty line or the limit, so a request split over several
  // segments is read whole; the limit bounds what a client can make us hold.
  std::vector<std::uint8_t> head(kMaxRequestHead);
  std::size_t filled = 0;
  ProxyRequest request;
  while (true) {
    auto [ec, n] = co_await client.async_read_some(
        asio::buffer(head.data() + filled, head.size() - filled), kNoThrow);
    const bool ended = ec == asio::error::eof;
    if (ec && !ended) co_return fail(ec.message());
    filled += n;
    if (filled == 0 && ended) co_return Result<void>{};
    const bool complete = ended || filled == head.size();
    request = parse_proxy_request(std::span(head.data(), filled), complete);
    if (request.status != ProxyRequestStatus::need_more) break;
  }
  const std::span<const std::uint8_t> bytes(head.data(), filled);
  switch (request.status) {
    case ProxyRequestStatus::connect:
      co_return co_await handle_connect_request(client, request, bytes.subspan(request.head_size),
                                                config);
    case ProxyRequestStatus::plain:
    case ProxyRequestStatus::bad_request:
      co_return co_await handle_plain_request(client, request, bytes, config);
    default:
      co_return Result<void>{};
  }
}

asio::awaitable<void> run_connection(tcp::socket client,
                                     std::shared_ptr<const HttpProxyConfig> config) {
  boost::system::error_code peer_error;
  const auto peer = client.remote_endpoint(peer_error);
  auto handled = co_await handle_proxy_connection(client, *config);
  if (!handled) {
    const std::string address =
        peer_error ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    print_error("处理客户端 " + address + " 出错: " + handled.error());
  }
  boost::system::error_code ignored;
  client.close(ignored);
}

Result<tcp::acceptor> bind_listener(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::system_category().message(errno));
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec.message());
  }
  // On Linux this still refuses a second listener on the port; it only lets us rebind over
  // connections of an earlier run that linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

asio::awaitable<Result<void>> accept_loop(asio::io_context& io,
                                          std::shared_ptr<const HttpProxyConfig> config) {
  auto acceptor = bind_listener(io, config->listen_port);
  if (!acceptor) co_return fail(acceptor.error());
  std::cout << "HTTP代理服务器启动在: 127.0.0.1:" << config->listen_port << '\n'
            << "转发到SOCKS5代理: " << config->socks_addr << '\n'
            << std::flush;
  while (true) {
    // Each connection on a strand of its own: its relay's two directions never run at once.
    auto strand = asio::make_strand(io);
    auto [ec, client] = co_await acceptor->async_accept(strand, kNoThrow);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      co_return fail(ec.message());
    }
    set_cloexec(client.native_handle());
    auto executor = client.get_executor();
    asio::co_spawn(executor, run_connection(std::move(client), config), asio::detached);
  }
}

}  // namespace

std::shared_ptr<const HttpProxyConfig> init_http_proxy_config(std::uint16_t http_port,
                                                              std::uint16_t socks_port) {
  static std::once_flag once;
  static std::shared_ptr<const HttpProxyConfig> config;
  std::call_once(once, [&] {
    config = std::make_shared<const HttpProxyConfig>(HttpProxyConfig{
        "127.0.0.1:" + std::to_string(socks_port), socks_port, http_port});
  });
  return config;
}

void serve_http_proxy(asio::io_context& io, std::shared_ptr<const HttpProxyConfig> config,
                      HttpProxyDone done) {
  auto task = [](asio::io_context& io, std::shared_ptr<const HttpProxyConfig> config,
                 HttpProxyDone done) -> asio::awaitable<void> {
    // Built into a named local first: GCC 12 destroys temporaries of a co_await operand twice.
    auto loop = accept_loop(io, std::move(config));
    auto ended = co_await std::move(loop);
    if (done) done(ended);
  };
  asio::co_spawn(io, task(io, std::move(config), std::move(done)), asio::detached);
}

void start_http_proxy(std::uint16_t http_port, std::uint16_t socks_port) {
  static asio::io_context* const runtime = [] {
    auto* io = new asio::io_context;  // never destroyed: the process leaves by _exit
    static auto keep_running = asio::make_work_guard(*io);
    for (int i = 0; i < 2; ++i) std::thread([io] { io->run(); }).detach();
    return io;
  }();
  run_http_proxy(*runtime, http_port, socks_port);
}

void run_http_proxy(asio::io_context& io, std::uint16_t http_port, std::uint16_t socks_port) {
  serve_http_proxy(io, init_http_proxy_config(http_port, socks_port),
                   [](const Result<void>& ended) {
                     if (!ended) print_error("启动HTTP代理转换器失败: " + ended.error());
                   });
}

}  // namespace quorvane::local_proxy
