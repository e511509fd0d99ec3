#include "desktop/local_proxy/http_proxy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/pkg/async/io_pool.hpp"
#include "core/pkg/stream/relay.hpp"
#include "core/pkg/stream/socket_connection.hpp"
#include "desktop/local_proxy/byte_buffer.hpp"
#include "desktop/local_proxy/framing.hpp"
#include "desktop/local_proxy/listener.hpp"
#include "desktop/local_proxy/request.hpp"
#include "desktop/local_proxy/socks5_client.hpp"

// GCC 12 pairs the coroutine frames' class-specific operator delete with the wrong new in
// some frames and warns (GCC bug 109224); the frames are allocated and freed by Asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::local_proxy {
namespace {

namespace asio = boost::asio;
namespace stream = zarvex::stream;
using asio::ip::tcp;
using namespace std::chrono_literals;
using stream::Clock;
using zarvex::Error;
using zarvex::ErrorKind;
using zarvex::Result;
using Connection = std::shared_ptr<stream::SocketConnection>;

constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kReply400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kReply431 = "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n";
constexpr std::string_view kReply502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// A head is read a piece at a time, a body in large reads (where it is not spliced).
constexpr std::size_t kHeadRead = 16 * 1024;
constexpr std::size_t kBodyRead = 64 * 1024;
// After our last answer the client's unread bytes are read and dropped for a while, so that
// closing does not reset the connection before the answer has reached it.
constexpr auto kDrainTime = 2s;
constexpr std::size_t kDrainBytes = 1 << 20;

void print_error(const std::string& line) {
  std::cerr << line << '\n' << std::flush;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A deadline ends a connection quietly: that is how idle clients and exchanges end.
bool quiet(const Error& e) {
  return e.is(ErrorKind::timeout);
}

asio::awaitable<Result<std::size_t>> read_into(stream::Connection& from, ByteBuffer& buffer,
                                               std::size_t most) {
  auto n = co_await from.read(buffer.room(most));
  if (n) buffer.commit(*n);
  co_return n;
}

// How forwarding one message went.
struct Forwarded {
  bool any = false;           // bytes of it were read
  std::uint64_t written = 0;  // bytes of it reached the destination
  std::optional<Error> error;
  bool in_write = false;  // the error came from writing to the destination
};

// Both connections' deadlines this far ahead: nothing moving either way for that long ends
// the exchange.
void put_off(stream::Connection& a, stream::Connection& b, Clock::duration idle) {
  const auto until = Clock::now() + idle;
  a.set_deadline(until);
  b.set_deadline(until);
}

// The rest of one message from `from` to `to`, byte for byte: what `held` holds through the
// framing, body runs past it (spliced between bare sockets), more read as the framing needs.
// Ends when the message is done (a body that runs to the close: at the source's end), or at the
// first failure; the framing tells how far it got.
asio::awaitable<Forwarded> forward_message(stream::Connection& from, stream::Connection& to,
                                           ByteBuffer& held, MessageFraming& framing,
                                           Clock::duration idle) {
  Forwarded out;
  out.any = !held.empty();
  while (!framing.done()) {
    if (!held.empty()) {
      const auto step = framing.feed(held.data());
      if (step.error) {
        out.error = Error("malformed message: " + *step.error);
        co_return out;
      }
      if (step.consumed > 0) {
        if (auto sent = co_await to.write(held.data().first(step.consumed)); !sent) {
          out.error = sent.error();
          out.in_write = true;
          co_return out;
        }
        held.consume(step.consumed);
        out.written += step.consumed;
        put_off(from, to, idle);
        continue;
      }
      // A head, chunk line or trailers not yet whole: read more.
    } else if (const auto run = framing.body_run(); run > 0) {
      // Body bytes with a known extent go across without being looked at.
      const auto passed = co_await stream::pass(from, to, run, idle);
      framing.skip_body(passed.moved);
      if (run == MessageFraming::kToEnd && !passed.error) framing.finish_at_end();
      out.any |= passed.moved > 0;
      out.written += passed.moved;
      if (passed.error) {
        out.error = passed.error;
        out.in_write = passed.in_write;
        co_return out;
      }
      continue;
    }
    auto n = co_await read_into(from, held, kBodyRead);
    if (!n && n.error().is(ErrorKind::eof) && framing.body_run() == MessageFraming::kToEnd) {
      framing.finish_at_end();
      continue;
    }
    if (!n) {
      out.error = n.error();
      co_return out;
    }
    out.any = true;
    put_off(from, to, idle);
  }
  co_return out;
}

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

// How the response to one plain request went.
struct Response {
  bool none = false;           // the upstream closed without a byte
  bool final_started = false;  // bytes of the final response (not a 1xx) reached the client
  bool keep_alive = false;
  bool switched = false;       // 101 Switching Protocols: a tunnel from here on
  bool client_failed = false;  // writing to the client failed
  std::optional<Error> error;
};

// One plain request and its response, moving both ways at once: a server may answer before it
// has the whole body (100 Continue, or an error).
struct Exchange {
  explicit Exchange(MessageFraming request) : request(std::move(request)) {}
  MessageFraming request;
  Answering answering;
  Response response;
  bool uploaded = false;              // the whole request reached the upstream
  std::optional<Error> client_error;  // the client failed or sent a malformed body
  bool upload_done = false, download_done = false;
  bool interrupted = false;  // one side ended the other's waits
};

// One client connection: the requests it sends one after another, and the upstream of the
// latest plain request, kept while the next one goes to the same host and port.
class Session {
 public:
  Session(tcp::socket socket, std::shared_ptr<const HttpProxyConfig> config)
      : client_(std::make_shared<stream::SocketConnection>(std::move(socket))),
        config_(std::move(config)) {}

  asio::awaitable<void> run() {
    auto served = co_await serve();
    if (!served && !quiet(served.error())) {
      const auto peer = client_->remote_addr().empty() ? "?" : client_->remote_addr();
      print_error("处理客户端 " + peer + " 出错: " + served.error().text());
    }
    drop_upstream();
    co_await finish();
  }

 private:
  asio::awaitable<Result<void>> serve();
  asio::awaitable<Result<Head>> read_head();
  asio::awaitable<Result<void>> connect_tunnel(const ProxyRequest& request);
  asio::awaitable<Result<bool>> plain_request(const ProxyRequest& request);
  asio::awaitable<void> upload(Exchange& x, std::size_t head_size, bool head_sent);
  asio::awaitable<void> download(Exchange& x);
  asio::awaitable<Result<Connection>> connect(const ProxyRequest& request,
                                              std::span<const std::uint8_t> early = {});
  asio::awaitable<Result<void>> reply(std::string_view text);
  asio::awaitable<Result<void>> send(stream::Connection& to, std::span<const std::uint8_t> bytes);
  asio::awaitable<void> finish();

  void drop_upstream() {
    if (upstream_) upstream_->close();
    upstream_.reset();
    from_upstream_.clear();
  }
  // An upstream kept from the last request may have been closed by its server meanwhile.
  bool upstream_usable_for(const ProxyRequest& request) {
    if (!upstream_ || upstream_host_ != request.host || upstream_port_ != request.port)
      return false;
    std::uint8_t byte = 0;
    const auto n = ::recv(upstream_->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  Connection client_;
  std::shared_ptr<const HttpProxyConfig> config_;
  ByteBuffer pending_;  // from the client, not yet used: the next head, pipelined requests
  Connection upstream_;
  std::string upstream_host_;
  std::uint16_t upstream_port_ = 0;
  ByteBuffer from_upstream_;  // read from the upstream, not yet forwarded
  bool client_done_ = false;  // its end was seen, or it went idle: nothing left to drain
};

asio::awaitable<Result<void>> Session::serve() {
  for (bool first = true;; first = false) {
    if (!first) {
      // Empty lines between requests are allowed before a request line.
      const auto held = pending_.data();
      pending_.consume(static_cast<std::size_t>(
          std::find_if(held.begin(), held.end(),
                       [](std::uint8_t b) { return b != '\r' && b != '\n'; }) -
          held.begin()));
    }
    auto head = co_await read_head();
    if (!head) {
      client_done_ = true;
      co_return zarvex::fail(head.error());
    }
    switch (head->end) {
      case HeadEnd::closed:
        client_done_ = true;
        co_return Result<void>{};
      case HeadEnd::unfinished:
        client_done_ = true;
        co_return co_await reply(kReply400);
      case HeadEnd::too_large:
        co_return co_await reply(kReply431);
      case HeadEnd::decided:
        break;
    }
    const ProxyRequest& request = head->request;
    switch (request.status) {
      case ProxyRequestStatus::connect:
        co_return co_await connect_tunnel(request);
      case ProxyRequestStatus::plain:
      case ProxyRequestStatus::bad_request: {
        auto more = co_await plain_request(request);
        if (!more) co_return zarvex::fail(more.error());
        if (!*more) co_return Result<void>{};
        break;
      }
      default:
        co_return Result<void>{};
    }
  }
}

// Reads until the head in `pending_` is decided. A request split over several segments is read
// whole; the limit bounds what a client can make us hold.
asio::awaitable<Result<Head>> Session::read_head() {
  if (pending_.empty()) {
    pending_.release();
    from_upstream_.release();
  }
  client_->set_read_deadline(Clock::now() + config_->client_idle_limit);
  while (true) {
    if (!pending_.empty()) {
      const auto held = pending_.data();
      const auto head = held.first(std::min(held.size(), kMaxRequestHead));
      auto request = parse_proxy_request(head, false);
      if (request.status != ProxyRequestStatus::need_more)
        co_return Head{HeadEnd::decided, request};
      if (head.size() >= kMaxRequestHead) {
        // A request line too short to be one is closed on without a reply, as at any length.
        request = parse_proxy_request(head, true);
        co_return Head{
            request.status == ProxyRequestStatus::ignore ? HeadEnd::decided : HeadEnd::too_large,
            request};
      }
    }
    auto n = co_await read_into(*client_, pending_, kHeadRead);
    if (!n && n.error().is(ErrorKind::eof)) {
      if (pending_.empty()) co_return Head{HeadEnd::closed, {}};
      auto request = parse_proxy_request(pending_.data(), true);
      co_return Head{
          request.status == ProxyRequestStatus::ignore ? HeadEnd::decided : HeadEnd::unfinished,
          request};
    }
    if (!n) co_return zarvex::fail(n.error());
  }
}

asio::awaitable<Result<Connection>> Session::connect(const ProxyRequest& request,
                                                    std::span<const std::uint8_t> early) {
  auto upstream = co_await socks5::connect(config_->socks_port, request.host, request.port,
                                           Clock::now() + config_->connect_limit, early);
  if (!upstream) {
    const std::string why =
        upstream.error().is(ErrorKind::timeout)
            ? "no answer within " + std::to_string(config_->connect_limit.count()) + " ms"
            : upstream.error().text();
    print_error("SOCKS5连接失败 " + request.host + ":" + std::to_string(request.port) + " - " +
                why);
  }
  co_return upstream;
}

asio::awaitable<Result<void>> Session::send(stream::Connection& to,
                                            std::span<const std::uint8_t> bytes) {
  auto sent = co_await to.write(bytes);
  if (!sent) co_return zarvex::fail(sent.error());
  co_return Result<void>{};
}

// Our own answer to the client, within the transfer limit.
asio::awaitable<Result<void>> Session::reply(std::string_view text) {
  client_->set_write_deadline(Clock::now() + config_->transfer_idle_limit);
  co_return co_await send(*client_, bytes_of(text));
}

asio::awaitable<Result<void>> Session::connect_tunnel(const ProxyRequest& request) {
  drop_upstream();
  auto upstream = co_await connect(request);
  if (!upstream) co_return co_await reply(kReply502);
  if (auto sent = co_await reply(kReply200); !sent) co_return sent;
  // Bytes the client sent ahead of our answer (a TLS hello, say) belong to the target.
  pending_.consume(request.head_size);
  if (!pending_.empty()) {
    if (auto sent = co_await send(**upstream, pending_.data()); !sent) co_return sent;
    pending_.clear();
  }
  pending_.release();
  from_upstream_.release();
  // Both ends are passed on, and both sockets are bare: the relay splices.
  auto relayed =
      co_await stream::relay(client_, *upstream, {.idle_limit = config_->transfer_idle_limit});
  if (!relayed && !quiet(relayed.error())) print_error("隧道传输错误: " + relayed.error().text());
  (*upstream)->close();
  client_done_ = true;
  co_return Result<void>{};
}

// The request's head and body to the upstream, byte for byte. It ends the exchange itself only
// when the client fails inside the body; a failed write to the upstream only stops the upload,
// as a server may answer before it has read the whole body and close.
asio::awaitable<void> Session::upload(Exchange& x, std::size_t head_size, bool head_sent) {
  bool open = head_sent ||
              static_cast<bool>(co_await send(*upstream_, pending_.data().first(head_size)));
  pending_.consume(head_size);
  std::optional<Error> failure;  // of the client's side
  if (open) {
    auto sent = co_await forward_message(*client_, *upstream_, pending_, x.request,
                                         config_->transfer_idle_limit);
    open = !sent.in_write;
    if (sent.error && !sent.in_write) failure = std::move(sent.error);
  }
  x.upload_done = true;
  if (x.interrupted) co_return;  // the response is over: what failed here was cut short by it
  x.uploaded = open && x.request.done();
  if (failure) {
    x.client_error = failure->is(ErrorKind::eof) ? Error("the client ended inside a request body")
                                                 : std::move(*failure);
    // Nothing more can be read in order: the response has nowhere to go.
    if (!x.download_done) {
      x.interrupted = true;
      upstream_->set_read_deadline(Clock::now());
      client_->set_write_deadline(Clock::now());
    }
  }
}

// The upstream's response (after any informational ones) to the client, byte for byte.
asio::awaitable<void> Session::download(Exchange& x) {
  auto& r = x.response;
  for (bool first = true;; first = false) {
    auto framing = MessageFraming::response(x.answering);
    auto got = co_await forward_message(*upstream_, *client_, from_upstream_, framing,
                                        config_->transfer_idle_limit);
    if (got.written > 0 && !framing.informational()) r.final_started = true;
    if (got.error) {
      r.client_failed = got.in_write;
      if (first && !got.any && got.error->is(ErrorKind::eof)) {
        r.none = true;
      } else if (got.error->is(ErrorKind::eof)) {
        r.error = Error("the server ended inside a response");
      } else {
        r.error = std::move(got.error);
      }
      break;
    }
    if (framing.informational()) continue;  // 100 Continue, 103 Early Hints: the final one follows
    r.keep_alive = framing.keep_alive();
    r.switched = framing.status() == 101;
    break;
  }
  x.download_done = true;
  if (!x.upload_done && !x.interrupted && !x.request.done()) {
    // The upstream's part is over; a body still coming from the client has nowhere to go.
    // (With the whole body taken, the upload only waits for its last write.)
    x.interrupted = true;
    client_->set_read_deadline(Clock::now());
    upstream_->set_write_deadline(Clock::now());
  }
}

// One plain request and its response. True when the client connection may carry another.
asio::awaitable<Result<bool>> Session::plain_request(const ProxyRequest& request) {
  // The head must be one we read exactly as the request reader did, or the two could disagree
  // on where the request ends.
  auto framing = MessageFraming::request();
  const auto head = framing.feed(pending_.data().first(request.head_size));
  if (request.status == ProxyRequestStatus::bad_request || head.error ||
      head.consumed != request.head_size || !framing.head_done()) {
    if (auto sent = co_await reply(kReply400); !sent) co_return zarvex::fail(sent.error());
    co_return false;
  }
  const bool client_keeps_alive = framing.keep_alive();
  Exchange x(std::move(framing));
  x.answering = {.head = request.method == "HEAD", .upgrade = x.request.asks_upgrade()};

  const bool reused = upstream_usable_for(request);
  if (!reused) {
    drop_upstream();
    // The head goes with the SOCKS5 request: it waits in the core for the target, a round
    // trip sooner than after the reply.
    auto upstream = co_await connect(request, pending_.data().first(request.head_size));
    if (!upstream) {
      if (auto sent = co_await reply(kReply502); !sent) co_return zarvex::fail(sent.error());
      co_return false;
    }
    upstream_ = std::move(*upstream);
    upstream_host_ = request.host;
    upstream_port_ = request.port;
  }

  put_off(*client_, *upstream_, config_->transfer_idle_limit);
  using namespace asio::experimental::awaitable_operators;
  co_await (download(x) && upload(x, request.head_size, !reused));

  if (x.client_error) {
    if (!quiet(*x.client_error)) print_error("HTTP传输错误: " + x.client_error->text());
    client_done_ = true;
    co_return false;
  }
  const auto& r = x.response;
  if (r.error) {
    if (quiet(*r.error)) {
      client_done_ = true;
    } else {
      print_error("HTTP传输错误: " + r.error->text());
      // A response refused before any of it went out: the client learns why.
      if (!r.final_started && !r.client_failed) co_await reply(kReply502);
    }
    co_return false;
  }
  if (r.none) {
    // Closed without a byte of a response. On a kept upstream that is the server ending an idle
    // connection: the client closes too and retries on a new one, as browsers do.
    if (reused) co_return false;
    print_error("HTTP传输错误: the server closed without a response");
    if (auto sent = co_await reply(kReply502); !sent) co_return zarvex::fail(sent.error());
    co_return false;
  }
  if (r.switched) {
    // The protocol the two sides switched to is theirs: relay whatever follows.
    if (auto sent = co_await send(*client_, from_upstream_.data()); !sent) {
      co_return zarvex::fail(sent.error());
    }
    from_upstream_.clear();
    if (!pending_.empty()) {
      if (auto sent = co_await send(*upstream_, pending_.data()); !sent) {
        co_return zarvex::fail(sent.error());
      }
      pending_.clear();
    }
    auto relayed =
        co_await stream::relay(client_, upstream_, {.idle_limit = config_->transfer_idle_limit});
    if (!relayed && !quiet(relayed.error())) print_error("HTTP传输错误: " + relayed.error().text());
    client_done_ = true;
    co_return false;
  }
  // Bytes past the response's end mean we cannot tell where its next one would begin.
  if (!r.keep_alive || !x.uploaded || !from_upstream_.empty()) drop_upstream();
  co_return x.uploaded&& client_keeps_alive&& r.keep_alive;
}

// Ends the client connection. After an answer of ours, its end of stream first and what the
// client still sends read and dropped a little while, so the answer is not lost to a reset.
asio::awaitable<void> Session::finish() {
  if (!client_done_) {
    co_await client_->close_write();
    client_->set_read_deadline(Clock::now() + kDrainTime);
    for (std::size_t drained = 0; drained < kDrainBytes;) {
      pending_.clear();
      auto n = co_await read_into(*client_, pending_, kHeadRead);
      if (!n) break;
      drained += *n;
    }
  }
  client_->close();
}

asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const HttpProxyConfig> config) {
  Session session(std::move(socket), std::move(config));
  co_await session.run();
}

asio::awaitable<void> listen(zarvex::async::IoPool& pool,
                             std::shared_ptr<const HttpProxyConfig> config, HttpProxyDone done) {
  auto bound = [config] {
    std::cout << "HTTP代理服务器启动在: 127.0.0.1:" << config->listen_port << '\n'
              << "转发到SOCKS5代理: " << config->socks_addr << '\n'
              << std::flush;
  };
  auto serve = [config](tcp::socket socket) { return serve_connection(std::move(socket), config); };
  auto ended = co_await listen_and_serve(pool, config->listen_port, bound, serve);
  if (done) done(ended ? records::Result<void>{} : records::fail(ended.error().text()));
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

void serve_http_proxy(zarvex::async::IoPool& pool, std::shared_ptr<const HttpProxyConfig> config,
                      HttpProxyDone done) {
  asio::co_spawn(pool.next(), listen(pool, std::move(config), std::move(done)), asio::detached);
}

void run_http_proxy(zarvex::async::IoPool& pool, std::uint16_t http_port,
                    std::uint16_t socks_port) {
  serve_http_proxy(pool, init_http_proxy_config(http_port, socks_port),
                   [](const records::Result<void>& ended) {
                     if (!ended) print_error("启动HTTP代理转换器失败: " + ended.error());
                   });
}

void start_http_proxy(std::uint16_t http_port, std::uint16_t socks_port) {
  // Never destroyed: the process leaves by _exit.
  static auto* const pool = new zarvex::async::IoPool(zarvex::async::default_io_threads());
  run_http_proxy(*pool, http_port, socks_port);
}

}  // namespace quorvane::local_proxy
