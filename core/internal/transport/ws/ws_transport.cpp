// The one translation unit that instantiates Beast's WebSocket client.
#include "core/internal/transport/ws/ws_transport.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>

#include "core/internal/transport/socket_connection.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::transport::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

WSDialPlan plan_ws_dial(std::string_view address, std::string_view path, std::string_view ws_ip,
                        bool ws_tls) {
  WSDialPlan p;
  if (address.starts_with("ws://") || address.starts_with("wss://"))
    p.url = std::string(address);
  else
    p.url = (ws_tls ? "wss://" : "ws://") + std::string(address);
  p.url += path;

  std::string_view rest(p.url);
  p.tls = rest.starts_with("wss://");
  rest.remove_prefix(p.tls ? 6 : 5);
  auto slash = rest.find_first_of("/?");
  p.host_header = std::string(rest.substr(0, slash));
  p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (p.target.starts_with('?')) p.target.insert(0, "/");

  std::string port = p.tls ? "443" : "80";
  if (auto hp = net::split_host_port(p.host_header)) {
    p.server_name = hp->host;
    if (!hp->port.empty()) port = hp->port;
  } else {
    p.server_name = p.host_header;
    if (p.server_name.size() > 2 && p.server_name.front() == '[' && p.server_name.back() == ']')
      p.server_name = p.server_name.substr(1, p.server_name.size() - 2);
  }
  p.connect_to = net::join_host_port(ws_ip.empty() ? p.server_name : std::string(ws_ip), port);
  return p;
}

namespace {

// The relay writes at most this much at a time.
constexpr std::size_t kWriteBufferSize = 32 * 1024;

// gorilla/websocket's wording, which the node's operators know from its logs.
std::string close_text(std::uint16_t code, std::string_view reason) {
  const char* name = nullptr;
  switch (code) {
    case 1000: name = "normal"; break;
    case 1001: name = "going away"; break;
    case 1002: name = "protocol error"; break;
    case 1003: name = "unsupported data"; break;
    case 1005: name = "no status"; break;
    case 1006: name = "abnormal closure"; break;
    case 1007: name = "invalid payload data"; break;
    case 1008: name = "policy violation"; break;
    case 1009: name = "message too big"; break;
    case 1010: name = "mandatory extension missing"; break;
    case 1011: name = "internal server error"; break;
    case 1015: name = "TLS handshake error"; break;
  }
  std::string s = fmt::format("websocket: close {}", code);
  if (name) s += fmt::format(" ({})", name);
  if (!reason.empty()) s += fmt::format(": {}", reason);
  return s;
}

// The network connection under the WebSocket layer: a TCP socket, with TLS on top when the
// URL says so, and Go-like read and write deadlines on every network operation (the ping and
// pong rules need them below Beast, where its own frames are written).
class NodeStream {
 public:
  using executor_type = asio::any_io_executor;

  NodeStream(tcp::socket socket, ssl::context* tls_context)
      : ex_(socket.get_executor()), read_deadline_(ex_), write_deadline_(ex_) {
    if (tls_context)
      tls_.emplace(std::move(socket), *tls_context);
    else
      plain_.emplace(std::move(socket));
  }

  executor_type get_executor() { return ex_; }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }
  Deadline& read_deadline() { return read_deadline_; }
  Deadline& write_deadline() { return write_deadline_; }
  // The first network error, which Beast later reports only as an abort.
  error_code failure() const { return *failure_; }

  void close() {
    error_code ec;
    socket().close(ec);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return timed(read_deadline_, std::forward<Token>(token), [this, b](auto h) {
      tls_ ? tls_->async_read_some(b, std::move(h)) : plain_->async_read_some(b, std::move(h));
    });
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return timed(write_deadline_, std::forward<Token>(token), [this, b](auto h) {
      tls_ ? tls_->async_write_some(b, std::move(h)) : plain_->async_write_some(b, std::move(h));
    });
  }

  friend void beast_close_socket(NodeStream& s) { s.close(); }

 private:
  template <typename Token, typename Start>
  auto timed(Deadline& d, Token&& token, Start start) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, &d](auto handler, Start start) {
          d.start(std::move(start), noting_failure(std::move(handler)));
        },
        token, std::move(start));
  }

  template <typename Handler>
  auto noting_failure(Handler h) {
    auto ex = asio::get_associated_executor(h, ex_);
    return asio::bind_executor(
        ex, [f = failure_, h = std::move(h)](error_code ec, std::size_t n) mutable {
          if (ec && !*f) *f = ec;
          std::move(h)(ec, n);
        });
  }

  asio::any_io_executor ex_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  std::shared_ptr<error_code> failure_ = std::make_shared<error_code>();
};

// Once a close frame has come and gone there is nothing left to say: the connection just ends
// (no TLS close_notify wait, which a silent peer could stretch to the read deadline).
template <typename Handler>
void async_teardown(beast::role_type, NodeStream& s, Handler&& handler) {
  s.close();
  asio::post(s.get_executor(), beast::bind_front_handler(std::move(handler), error_code{}));
}

using WebSocket = websocket::stream<NodeStream>;

class WSConnection final : public Connection {
 public:
  WSConnection(tcp::socket socket, ssl::context* tls_context, WSTimeouts timeouts)
      : ws_(std::move(socket), tls_context),
        ex_(ws_.get_executor()),
        timeouts_(timeouts),
        ticker_(std::make_shared<asio::steady_timer>(ex_)) {
    error_code ec;
    auto l = node().socket().local_endpoint(ec);
    if (!ec) local_ = endpoint_text(l);
    auto r = node().socket().remote_endpoint(ec);
    if (!ec) remote_ = endpoint_text(r);
  }

  WebSocket& ws() { return ws_; }
  NodeStream& node() { return ws_.next_layer(); }

  // Settings for the opening handshake and what follows it.
  void configure() {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws_.read_message_max(kMaxMessageSize);
    ws_.auto_fragment(false);
    // A client masks what it sends in a copy of this size: one socket write per relay write
    // (Beast's 4 KiB made eight of them).
    ws_.write_buffer_bytes(kWriteBufferSize);
    ws_.binary(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong)
        node().read_deadline().set(Clock::now() + timeouts_.read);
      else  // Beast answers a ping with a pong, and a close with a close, right after this
        arm_control_write();
    });
  }

  // Pings every heartbeat period until Close or the first failed ping. Holds the connection
  // only while a ping is under way, so a dropped connection still goes away.
  void start_heartbeat() {
    auto self = std::static_pointer_cast<WSConnection>(shared_from_this());
    asio::co_spawn(ex_, heartbeat(self, ticker_, timeouts_.heartbeat), asio::detached);
  }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (closed_) co_return fail(closed_error());
    if (read_error_) co_return fail(*read_error_);
    if (buf.empty()) co_return 0;
    // Straight into the caller's buffer, a message in as many reads as it takes: no message
    // buffer held per connection, no copy. An empty message is skipped: a 0-byte read would
    // mean the end of the stream.
    for (;;) {
      node().read_deadline().set(Clock::now() + timeouts_.read);
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec) {
        read_error_ = read_error(ec);
        co_return fail(*read_error_);
      }
      if (n > 0) co_return n;
    }
  }

  // One write is one binary message.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if (closed_) co_return fail(closed_error().wrap("WebSocket写入失败"));
    node().write_deadline().set(Clock::now() + timeouts_.write);
    writing_ = true;
    auto [ec, n] = co_await ws_.async_write(asio::buffer(buf.data(), buf.size()),
                                            asio::as_tuple(asio::use_awaitable));
    writing_ = false;
    if (ec) co_return fail(network_error(ec).wrap("WebSocket写入失败"));
    co_return buf.size();
  }

  // No close frame: the node sees the connection end.
  void close() override {
    if (closed_.exchange(true)) return;
    auto self = std::static_pointer_cast<WSConnection>(shared_from_this());
    asio::dispatch(ex_, [self] {
      self->ticker_->cancel();
      self->node().close();
    });
  }

  std::string local_addr() const override { return local_; }
  std::string remote_addr() const override { return remote_; }

  Result<void> set_deadline(TimePoint t) override {
    set_write_deadline(t);
    return set_read_deadline(t);
  }
  Result<void> set_read_deadline(TimePoint t) override {
    node().read_deadline().set(t);
    return {};
  }
  // The next write replaces it; a write under way follows it.
  Result<void> set_write_deadline(TimePoint t) override {
    if (writing_) node().write_deadline().set(t);
    return {};
  }

  asio::any_io_executor executor() const override { return ex_; }

 private:
  static Error closed_error() {
    return Error("use of closed network connection", ErrorKind::closed);
  }

  // A ping, pong or close frame gets `control` to reach the network; one queued behind a data
  // message may shorten that message's deadline, but never lengthen it.
  void arm_control_write() {
    TimePoint at = Clock::now() + timeouts_.control;
    auto current = node().write_deadline().at();
    if (writing_ && current != TimePoint{}) at = std::min(at, current);
    node().write_deadline().set(at);
  }

  static asio::awaitable<void> heartbeat(std::weak_ptr<WSConnection> weak,
                                         std::shared_ptr<asio::steady_timer> ticker,
                                         Clock::duration every) {
    for (;;) {
      ticker->expires_after(every);
      auto [ec] = co_await ticker->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      self->arm_control_write();
      auto [pec] =
          co_await self->ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (pec) co_return;
    }
  }

  // Beast reports a failure on the network below it as an abort; the network's own error is
  // the one worth showing.
  Error network_error(error_code ec) const {
    if (closed_) return closed_error();
    if (auto first = ws_.next_layer().failure(); first && ec == asio::error::operation_aborted)
      ec = first;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      return Error(close_text(1006, "unexpected EOF"), ErrorKind::eof);
    return error_from(ec);
  }

  Error read_error(error_code ec) const {
    if (closed_) return closed_error();
    const auto& reason = ws_.reason();
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
      std::uint16_t code = reason.code == websocket::close_code::none ? 1005 : reason.code;
      Error e(close_text(code, reason.reason.c_str()),
              code == 1000 || code == 1001 ? ErrorKind::eof : ErrorKind::other);
      return code == 1001 ? e : e.wrap("WebSocket读取异常");
    }
    if (ec == websocket::error::message_too_big)
      return Error("websocket: read limit exceeded", ErrorKind::invalid);
    return network_error(ec);
  }

  WebSocket ws_;
  asio::any_io_executor ex_;
  WSTimeouts timeouts_;
  std::shared_ptr<asio::steady_timer> ticker_;
  std::optional<Error> read_error_;
  bool writing_ = false;
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct WSTransport::Tls {
  ssl::context context{ssl::context::tls_client};
};

WSTransport::WSTransport(std::string path, WSTimeouts timeouts)
    : path_(std::move(path)), timeouts_(timeouts) {}
WSTransport::~WSTransport() = default;

std::shared_ptr<WSTransport::Tls> WSTransport::tls() {
  std::lock_guard lock(tls_mu_);
  if (!tls_) {
    auto t = std::make_shared<Tls>();
    error_code ec;
    // The system's roots; SSL_CERT_FILE and SSL_CERT_DIR point elsewhere when set.
    t->context.set_default_verify_paths(ec);
    t->context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(t->context.native_handle(), TLS1_2_VERSION);
    tls_ = std::move(t);
  }
  return tls_;
}

asio::awaitable<Result<ConnectionPtr>> WSTransport::dial(std::string address,
                                                         TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto plan = plan_ws_dial(address, path_, ws_ip_, ws_tls_);
  TimePoint until = Clock::now() + timeouts_.handshake;
  if (deadline != TimePoint{}) until = std::min(until, deadline);
  auto failed = [](const Error& e) { return fail(e.wrap("WebSocket连接失败")); };

  auto socket = co_await dial_tcp(ex, plan.connect_to, until);
  if (!socket) co_return failed(socket.error());

  std::shared_ptr<Tls> tls_keep = plan.tls ? tls() : nullptr;
  auto conn = std::make_shared<WSConnection>(std::move(*socket),
                                             tls_keep ? &tls_keep->context : nullptr, timeouts_);
  conn->configure();
  // TLS and the upgrade run under the dial's deadline, on the same network deadlines that
  // later bound every read and write.
  conn->node().read_deadline().set(until);
  conn->node().write_deadline().set(until);
  auto hand_up = [&](error_code ec) {
    if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    conn->close();
    return failed(error_from(ec));
  };

  if (auto* tls = conn->node().tls()) {
    if (!is_ip_literal(plan.server_name))
      SSL_set_tlsext_host_name(tls->native_handle(), plan.server_name.c_str());
    tls->set_verify_callback(ssl::host_name_verification(plan.server_name));
    // The handshake talks to the socket directly, so the deadline races it here.
    Deadline d(ex);
    d.set(until);
    auto [ec] = co_await d.run<std::tuple<error_code>>(
        [&](auto token) { return tls->async_handshake(ssl::stream_base::client, token); });
    if (ec) {
      if (ec.category() == asio::error::get_ssl_category()) {
        conn->close();
        co_return failed(Error(fmt::format("tls: {}", ec.message())));
      }
      co_return hand_up(ec);
    }
  }

  auto [ec] = co_await conn->ws().async_handshake(plan.host_header, plan.target,
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec.category() == asio::error::get_system_category() ||
        ec.category() == asio::error::get_misc_category() || ec == asio::error::operation_aborted)
      co_return hand_up(conn->node().failure() ? conn->node().failure() : ec);
    conn->close();
    co_return failed(Error(fmt::format("websocket: {}", ec.message())));
  }
  conn->node().write_deadline().set(TimePoint{});
  conn->node().read_deadline().set(Clock::now() + timeouts_.read);
  conn->start_heartbeat();
  co_return conn;
}

}  // namespace zarvex::transport::ws
