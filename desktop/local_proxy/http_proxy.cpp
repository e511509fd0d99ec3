#include "desktop/local_proxy/http_proxy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/pkg/net/peer_owner.hpp"
#include "desktop/local_proxy/framing.hpp"
#include "desktop/local_proxy/request.hpp"
#include "desktop/local_proxy/socks5_client.hpp"

namespace quorvane::local_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using records::fail;
using records::Result;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBuffer = 8192;
constexpr int kBacklog = 1024;
constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kLongestAcceptPause = 1000ms;
constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kReply400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kReply431 = "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n";
constexpr std::string_view kReply502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// The core keeps running after we exit: no socket of ours may leak into it.
void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void print_error(const std::string& line) {
  std::cerr << line << '\n' << std::flush;
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

void consume_front(Bytes& bytes, std::size_t n) {
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

template <std::size_t N>
void append(Bytes& bytes, const std::array<std::uint8_t, N>& chunk, std::size_t n) {
  bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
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

// True once the work this coroutine is part of has been told to stop: an operation started
// after that would not be cancelled.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The time by which a connection's current step must move on. Its watchdog returns once the
// time has passed.
class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& executor) : timer_(executor) {}

  void after(std::chrono::milliseconds limit) {
    at_ = Clock::now() + limit;
    // The timer sleeps to the time it was armed for and then looks again; only a deadline
    // brought earlier wakes it now.
    if (waiting_ && at_ < armed_) {
      moved_earlier_ = true;
      timer_.cancel();
    }
  }
  bool passed() const { return Clock::now() >= at_; }

  asio::awaitable<void> watch() {
    while (!passed()) {
      armed_ = at_;
      timer_.expires_at(armed_);
      waiting_ = true;
      auto [ec] = co_await timer_.async_wait(kNoThrow);
      waiting_ = false;
      if (co_await cancelled()) co_return;  // the work ended first
      if (ec && !std::exchange(moved_earlier_, false)) co_return;
    }
  }

 private:
  asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool waiting_ = false;
  bool moved_earlier_ = false;
};

// Reads one SOCKS5 reply; `buffer` keeps what was read, for the next reply or the relay.
asio::awaitable<Result<void>> read_reply(tcp::socket& socket, Bytes& buffer,
                                         Result<std::size_t> (*parse)(
                                             std::span<const std::uint8_t>)) {
  std::array<std::uint8_t, 512> chunk{};
  while (true) {
    auto taken = parse(buffer);
    if (!taken) co_return fail(taken.error());
    if (*taken > 0) {
      consume_front(buffer, *taken);
      co_return Result<void>{};
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return fail(ec == asio::error::eof ? "SOCKS5 server closed the connection"
                                                  : ec.message());
    append(buffer, chunk, n);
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
  // What we send there is the user's traffic: only to a core of our own user.
  if (!zarvex::net::tcp_peer_is_same_user(socket.native_handle())) {
    co_return fail("the SOCKS5 server on 127.0.0.1:" + std::to_string(socks_port) +
                   " runs as another user");
  }

  const auto greeting = socks5::encode_greeting();
  if (auto sent = co_await write_all(socket, greeting); !sent) co_return fail(sent.error());
  Bytes buffer;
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

// socks5_connect within the configured limit.
asio::awaitable<Result<tcp::socket>> open_upstream(const HttpProxyConfig& config,
                                                   const std::string& host, std::uint16_t port) {
  asio::steady_timer limit(co_await asio::this_coro::executor, config.connect_limit);
  auto connecting = socks5_connect(config.socks_port, host, port);
  auto outcome = co_await (std::move(connecting) || limit.async_wait(kNoThrow));
  if (outcome.index() == 1) {
    co_return fail("no answer within " + std::to_string(config.connect_limit.count()) + " ms");
  }
  co_return std::move(std::get<0>(outcome));
}

// One direction: `from` to `to`; at the end of `from`, `to`'s write half is shut down.
asio::awaitable<boost::system::error_code> copy_one_way(tcp::socket& from, tcp::socket& to,
                                                        Deadline& deadline,
                                                        std::chrono::milliseconds idle) {
  std::array<std::uint8_t, kRelayBuffer> buffer{};
  while (true) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (read_ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return boost::system::error_code{};
    }
    if (read_ec) co_return read_ec;
    deadline.after(idle);
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                          kNoThrow);
    (void)written;
    if (write_ec) co_return write_ec;
  }
}

// Both directions at once, until both have ended or either fails; each byte moved puts the
// deadline off by `idle`.
asio::awaitable<Result<void>> relay(tcp::socket& client, tcp::socket& upstream,
                                    Deadline& deadline, std::chrono::milliseconds idle) {
  deadline.after(idle);
  auto up = [&]() -> asio::awaitable<boost::system::error_code> {
    auto ec = co_await copy_one_way(client, upstream, deadline, idle);
    if (ec) close_quietly(upstream);  // the other direction is abandoned
    co_return ec;
  };
  auto down = [&]() -> asio::awaitable<boost::system::error_code> {
    auto ec = co_await copy_one_way(upstream, client, deadline, idle);
    if (ec) close_quietly(client);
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

// One client connection: the requests it sends one after another, and the upstream of the
// latest plain request, kept while the next one goes to the same host and port.
struct Session {
  Session(tcp::socket socket, const HttpProxyConfig& config)
      : client(std::move(socket)), config(config), deadline(client.get_executor()) {}

  void drop_upstream() {
    if (upstream) close_quietly(*upstream);
    upstream.reset();
  }
  // Ends every wait on the connection's sockets; the objects stay for those still using them.
  void close_all() {
    if (upstream) close_quietly(*upstream);
    close_quietly(client);
  }
  asio::awaitable<Result<tcp::socket>> connect(const ProxyRequest& request) {
    deadline.after(config.connect_limit + 1s);  // the connect's own limit comes first
    auto opening = open_upstream(config, request.host, request.port);
    co_return co_await std::move(opening);
  }
  // An upstream kept from the last request may have been closed by its server meanwhile.
  bool upstream_usable_for(const ProxyRequest& request) {
    if (!upstream || upstream_host != request.host || upstream_port != request.port) return false;
    std::uint8_t byte = 0;
    const auto n = ::recv(upstream->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  tcp::socket client;
  const HttpProxyConfig& config;
  Deadline deadline;
  Bytes pending;  // read from the client and not yet used: the next head, pipelined requests
  std::optional<tcp::socket> upstream;
  std::string upstream_host;
  std::uint16_t upstream_port = 0;
};

enum class HeadEnd {
  decided,     // `request` says what to do
  closed,      // the client ended its sending before a byte of a new head
  unfinished,  // the client ended its sending inside a head
  too_large,   // no end within kMaxRequestHead
};
struct Head {
  HeadEnd end = HeadEnd::decided;
  ProxyRequest request;
};

// Reads until the head in `pending` is decided. A request split over several segments is read
// whole; the limit bounds what a client can make us hold.
asio::awaitable<Result<Head>> read_head(Session& s) {
  std::array<std::uint8_t, kRelayBuffer> chunk{};
  while (true) {
    if (!s.pending.empty()) {
      auto request = parse_proxy_request(s.pending, false);
      if (request.status != ProxyRequestStatus::need_more) {
        co_return Head{HeadEnd::decided, request};
      }
      if (s.pending.size() >= kMaxRequestHead) {
        // A request line too short to be one is closed on without a reply, as at any length.
        request = parse_proxy_request(s.pending, true);
        co_return Head{request.status == ProxyRequestStatus::ignore ? HeadEnd::decided
                                                                    : HeadEnd::too_large,
                       request};
      }
    }
    auto [ec, n] = co_await s.client.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec == asio::error::eof) {
      if (s.pending.empty()) co_return Head{HeadEnd::closed, {}};
      auto request = parse_proxy_request(s.pending, true);
      co_return Head{request.status == ProxyRequestStatus::ignore ? HeadEnd::decided
                                                                  : HeadEnd::unfinished,
                     request};
    }
    if (ec) co_return fail(ec.message());
    append(s.pending, chunk, n);
  }
}

void print_connect_failure(const ProxyRequest& request, const std::string& error) {
  print_error("SOCKS5连接失败 " + request.host + ":" + std::to_string(request.port) + " - " +
              error);
}

asio::awaitable<Result<void>> handle_connect_request(Session& s, const ProxyRequest& request) {
  s.drop_upstream();
  auto upstream = co_await s.connect(request);
  if (!upstream) {
    print_connect_failure(request, upstream.error());
    co_return co_await write_text(s.client, kReply502);
  }
  if (auto sent = co_await write_text(s.client, kReply200); !sent) co_return sent;
  // Bytes the client sent ahead of our answer (a TLS hello, say) belong to the target.
  consume_front(s.pending, request.head_size);
  if (!s.pending.empty()) {
    if (auto sent = co_await write_all(*upstream, s.pending); !sent) co_return sent;
    s.pending.clear();
  }
  auto relayed = co_await relay(s.client, *upstream, s.deadline, s.config.transfer_idle_limit);
  if (!relayed && !s.deadline.passed()) print_error("隧道传输错误: " + relayed.error());
  co_return Result<void>{};
}

// How the response to one plain request went.
struct Response {
  bool complete = false;  // it reached the client whole
  bool any = false;       // the upstream sent at least one byte
  bool keep_alive = false;
  bool switched = false;  // 101 Switching Protocols: a tunnel from here on
  Bytes rest;             // upstream bytes after the response
  std::optional<std::string> error;
};

// The upstream's response (after any interim 1xx ones) to the client, byte for byte.
asio::awaitable<Response> download(Session& s, bool to_head_request) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Response out;
  Bytes in;
  std::array<std::uint8_t, kRelayBuffer> chunk{};
  auto framing = MessageFraming::response(to_head_request);
  while (true) {
    if (!in.empty()) {
      const auto step = framing.feed(in);
      if (step.error) {
        out.error = "malformed response: " + *step.error;
        co_return out;
      }
      if (step.consumed > 0) {
        auto sent = co_await write_all(s.client, std::span(in).first(step.consumed));
        if (!sent) {
          out.error = sent.error();
          co_return out;
        }
        consume_front(in, step.consumed);
      }
      if (step.done) {
        const int status = framing.status();
        // 100 Continue and the like: the real response follows.
        if (status / 100 == 1 && status != 101) {
          framing = MessageFraming::response(to_head_request);
          continue;
        }
        out.complete = true;
        out.keep_alive = framing.keep_alive();
        out.switched = status == 101;
        out.rest = std::move(in);
        co_return out;
      }
    }
    auto [ec, n] = co_await s.upstream->async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec == asio::error::eof) {
      if (!out.any) co_return out;
      const auto step = framing.finish_at_end();
      if (step.error) {
        out.error = "the server ended inside a response: " + *step.error;
      } else {
        out.complete = true;  // a response that runs to the close ends the client's too
      }
      co_return out;
    }
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    out.any = true;
    s.deadline.after(s.config.transfer_idle_limit);
    append(in, chunk, n);
  }
}

// The request's head and body to the upstream, byte for byte; then waits until the response
// side ends the exchange. It ends it itself only when the client fails inside the body.
asio::awaitable<Result<void>> upload(Session& s, MessageFraming& framing, std::size_t head_size,
                                     bool& complete) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<std::uint8_t, kRelayBuffer> chunk{};
  // A server may answer before it has read the whole body and close; the response still goes
  // to the client, so a failed write only stops the upload.
  bool upstream_open = static_cast<bool>(co_await write_all(*s.upstream,
                                                            std::span(s.pending).first(head_size)));
  consume_front(s.pending, head_size);
  while (upstream_open && !framing.done()) {
    if (s.pending.empty()) {
      auto [ec, n] = co_await s.client.async_read_some(asio::buffer(chunk), kNoThrow);
      if (ec == asio::error::eof) co_return fail("the client ended inside a request body");
      if (ec) co_return fail(ec.message());
      s.deadline.after(s.config.transfer_idle_limit);
      append(s.pending, chunk, n);
    }
    const auto step = framing.feed(s.pending);
    if (step.error) co_return fail("malformed request body: " + *step.error);
    upstream_open = static_cast<bool>(
        co_await write_all(*s.upstream, std::span(s.pending).first(step.consumed)));
    consume_front(s.pending, step.consumed);
  }
  complete = upstream_open;
  if (co_await cancelled()) co_return Result<void>{};
  asio::steady_timer hold(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await hold.async_wait(kNoThrow);
  co_return Result<void>{};
}

// One plain request and its response. True when the client connection may carry another.
asio::awaitable<Result<bool>> handle_plain_request(Session& s, const ProxyRequest& request) {
  if (request.status == ProxyRequestStatus::bad_request) {
    auto sent = co_await write_text(s.client, kReply400);
    if (!sent) co_return fail(sent.error());
    co_return false;
  }
  // The head must be one Beast reads exactly as we did, or the two could disagree on where the
  // request ends.
  auto framing = MessageFraming::request();
  const auto head = framing.feed(std::span(s.pending).first(request.head_size));
  if (head.error || head.consumed != request.head_size || !framing.head_done()) {
    auto sent = co_await write_text(s.client, kReply400);
    if (!sent) co_return fail(sent.error());
    co_return false;
  }
  const bool client_keeps_alive = framing.keep_alive();

  const bool reused = s.upstream_usable_for(request);
  if (!reused) {
    s.drop_upstream();
    auto upstream = co_await s.connect(request);
    if (!upstream) {
      print_connect_failure(request, upstream.error());
      auto sent = co_await write_text(s.client, kReply502);
      if (!sent) co_return fail(sent.error());
      co_return false;
    }
    s.upstream = std::move(*upstream);
    s.upstream_host = request.host;
    s.upstream_port = request.port;
  }

  // Both ways at once: a server may answer early (100 Continue, or an error before the body).
  s.deadline.after(s.config.transfer_idle_limit);
  bool uploaded = false;
  auto receiving = download(s, request.method == "HEAD");
  auto sending = upload(s, framing, request.head_size, uploaded);
  auto outcome = co_await (std::move(receiving) || std::move(sending));
  if (outcome.index() == 1) {
    // The client went away, or its body was malformed: nothing more can be read in order.
    const auto& failed = std::get<1>(outcome);
    if (!failed && !s.deadline.passed()) print_error("HTTP传输错误: " + failed.error());
    co_return false;
  }
  auto response = std::move(std::get<0>(outcome));
  if (response.error) {
    if (!s.deadline.passed()) print_error("HTTP传输错误: " + *response.error);
    co_return false;
  }
  if (!response.complete) {
    // Closed without a byte of a response. On a kept upstream that is the server ending an idle
    // connection: the client closes too and retries on a new one, as browsers do.
    if (reused) co_return false;
    print_error("HTTP传输错误: the server closed without a response");
    auto sent = co_await write_text(s.client, kReply502);
    if (!sent) co_return fail(sent.error());
    co_return false;
  }
  if (response.switched) {
    // The protocol the two sides switched to is theirs: relay whatever follows.
    if (auto sent = co_await write_all(s.client, response.rest); !sent) {
      co_return fail(sent.error());
    }
    if (!s.pending.empty()) {
      if (auto sent = co_await write_all(*s.upstream, s.pending); !sent) {
        co_return fail(sent.error());
      }
      s.pending.clear();
    }
    auto relayed = co_await relay(s.client, *s.upstream, s.deadline,
                                  s.config.transfer_idle_limit);
    if (!relayed && !s.deadline.passed()) print_error("HTTP传输错误: " + relayed.error());
    co_return false;
  }
  // Bytes past the response's end mean we cannot tell where its next one would begin.
  if (!response.keep_alive || !uploaded || !response.rest.empty()) s.drop_upstream();
  co_return uploaded && client_keeps_alive && response.keep_alive;
}

asio::awaitable<Result<void>> serve(Session& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (bool first = true;; first = false) {
    s.deadline.after(s.config.client_idle_limit);
    if (!first) {
      // Empty lines between requests are allowed before a request line.
      const auto text = std::find_if(s.pending.begin(), s.pending.end(),
                                     [](std::uint8_t b) { return b != '\r' && b != '\n'; });
      s.pending.erase(s.pending.begin(), text);
    }
    auto head = co_await read_head(s);
    if (!head) co_return fail(head.error());
    switch (head->end) {
      case HeadEnd::closed: co_return Result<void>{};
      case HeadEnd::unfinished: co_return co_await write_text(s.client, kReply400);
      case HeadEnd::too_large: co_return co_await write_text(s.client, kReply431);
      case HeadEnd::decided: break;
    }
    const ProxyRequest& request = head->request;
    switch (request.status) {
      case ProxyRequestStatus::connect: co_return co_await handle_connect_request(s, request);
      case ProxyRequestStatus::plain:
      case ProxyRequestStatus::bad_request: {
        auto more = co_await handle_plain_request(s, request);
        if (!more) co_return fail(more.error());
        if (!*more) co_return Result<void>{};
        break;
      }
      default: co_return Result<void>{};
    }
  }
}

asio::awaitable<void> run_connection(tcp::socket client,
                                     std::shared_ptr<const HttpProxyConfig> config) {
  // Another user's program must not reach the tunnel: closed before a byte is read (a peer
  // whose owner cannot be found counts as another user's).
  if (!zarvex::net::tcp_peer_is_same_user(client.native_handle())) {
    close_quietly(client);
    co_return;
  }
  boost::system::error_code peer_error;
  const auto peer = client.remote_endpoint(peer_error);
  Session session(std::move(client), *config);
  auto serving = serve(session);
  auto watching = [](Session& s) -> asio::awaitable<void> {
    co_await s.deadline.watch();
    // Past the deadline every wait on the sockets ends, whatever step it belongs to.
    if (s.deadline.passed()) s.close_all();
  }(session);
  auto ended = co_await (std::move(serving) || std::move(watching));
  if (ended.index() == 0 && !std::get<0>(ended)) {
    const std::string address = peer_error ? std::string("?")
                                           : peer.address().to_string() + ":" +
                                                 std::to_string(peer.port());
    print_error("处理客户端 " + address + " 出错: " + std::get<0>(ended).error());
  }
  session.drop_upstream();
  close_quietly(session.client);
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
  asio::steady_timer pause(io);
  auto wait = kFirstAcceptPause;
  bool failing = false;
  while (true) {
    // Each connection on a strand of its own: its relay's two directions never run at once.
    auto strand = asio::make_strand(io);
    auto [ec, client] = co_await acceptor->async_accept(strand, kNoThrow);
    if (!ec) {
      wait = kFirstAcceptPause;
      failing = false;
      set_cloexec(client.native_handle());
      auto executor = client.get_executor();
      asio::co_spawn(executor, run_connection(std::move(client), config), asio::detached);
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::operation_aborted) {  // the listener is being shut down
      boost::system::error_code ignored;
      acceptor->close(ignored);
      co_return fail(ec.message());
    }
    // Out of descriptors and the like: the pending client waits in the backlog; pause (longer
    // each time) and go on. One line per spell of failures.
    if (!failing) print_error("HTTP代理接受连接失败，稍后重试: " + ec.message());
    failing = true;
    pause.expires_after(wait);
    co_await pause.async_wait(kNoThrow);
    wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestAcceptPause);
  }
}

}  // namespace

std::shared_ptr<const HttpProxyConfig> init_http_proxy_config(std::uint16_t http_port,
                                                              std::uint16_t socks_port) {
  static std::once_flag once;
  static std::shared_ptr<const HttpProxyConfig> config;
  std::call_once(once, [&] {
    HttpProxyConfig made;
    made.socks_addr = "127.0.0.1:" + std::to_string(socks_port);
    made.socks_port = socks_port;
    made.listen_port = http_port;
    config = std::make_shared<const HttpProxyConfig>(std::move(made));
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
