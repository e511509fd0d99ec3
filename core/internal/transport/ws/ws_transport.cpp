// The one translation unit that instantiates Beast's WebSocket client (its opening handshake).
#include "core/internal/transport/ws/ws_transport.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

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

#include "core/pkg/stream/socket_connection.hpp"
#include "core/internal/transport/ws/ws_frame.hpp"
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

// The network connection under the WebSocket layer: a TCP socket, with TLS on top when the
// URL says so, and Go-like read and write deadlines on every network operation.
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
  bool has_tls() const { return tls_.has_value(); }
  stream::Deadline& read_deadline() { return read_deadline_; }
  stream::Deadline& write_deadline() { return write_deadline_; }
  // The first network error, which later operations may see only as an abort.
  error_code failure() const { return *failure_; }
  void note_failure(error_code ec) {
    if (ec && !*failure_) *failure_ = ec;
  }
  // Keeps a copy of every byte read in `to` (null: stops).
  void record_reads(std::string* to) { record_ = to; }

  void close() {
    error_code ec;
    socket().close(ec);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return timed(read_deadline_, std::forward<Token>(token), b, [this, b](auto h) {
      tls_ ? tls_->async_read_some(b, std::move(h)) : plain_->async_read_some(b, std::move(h));
    });
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return timed(write_deadline_, std::forward<Token>(token), nullptr, [this, b](auto h) {
      tls_ ? tls_->async_write_some(b, std::move(h)) : plain_->async_write_some(b, std::move(h));
    });
  }

  friend void beast_close_socket(NodeStream& s) { s.close(); }

 private:
  template <typename Token, typename Read, typename Start>
  auto timed(stream::Deadline& d, Token&& token, const Read& read_into, Start start) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, &d, read_into](auto handler, Start start) {
          d.start(std::move(start), settling(std::move(handler), read_into));
        },
        token, std::move(start));
  }

  // Notes the first failure, and records what a read brought while the handshake runs.
  template <typename Handler, typename Read>
  auto settling(Handler h, const Read& read_into) {
    auto ex = asio::get_associated_executor(h, ex_);
    return asio::bind_executor(ex, [this, f = failure_, read_into, h = std::move(h)](
                                       error_code ec, std::size_t n) mutable {
      if (ec && !*f) *f = ec;
      if constexpr (!std::is_same_v<Read, std::nullptr_t>) {
        if (record_ && n > 0) {
          std::size_t at = record_->size();
          record_->resize(at + n);
          asio::buffer_copy(asio::buffer(record_->data() + at, n), read_into);
        }
      }
      std::move(h)(ec, n);
    });
  }

  asio::any_io_executor ex_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  stream::Deadline read_deadline_;
  stream::Deadline write_deadline_;
  std::shared_ptr<error_code> failure_ = std::make_shared<error_code>();
  std::string* record_ = nullptr;
};

// The handshake ends the only use of Beast's WebSocket layer on the connection; a failed one
// just ends the connection.
template <typename Handler>
void async_teardown(beast::role_type, NodeStream& s, Handler&& handler) {
  s.close();
  asio::post(s.get_executor(), beast::bind_front_handler(std::move(handler), error_code{}));
}

// After the opening handshake the connection speaks the frames itself: a written buffer is
// masked in place and goes out with its header in one write, and payload is read straight
// into the caller's buffer; no message or mask buffer is held.
class WSConnection final : public Connection {
 public:
  WSConnection(tcp::socket socket, ssl::context* tls_context, WSTimeouts timeouts)
      : node_(std::move(socket), tls_context),
        ex_(node_.get_executor()),
        timeouts_(timeouts),
        ticker_(std::make_shared<asio::steady_timer>(ex_)),
        gate_(ex_, TimePoint::max()),
        reader_(kMaxMessageSize) {
    error_code ec;
    auto l = node().socket().local_endpoint(ec);
    if (!ec) local_ = stream::endpoint_text(l);
    auto r = node().socket().remote_endpoint(ec);
    if (!ec) remote_ = stream::endpoint_text(r);
  }

  NodeStream& node() { return node_; }

  // The opening handshake, through Beast: the request, and the checks of the answer. Bytes
  // that came after the answer are the first frames'.
  asio::awaitable<error_code> upgrade(const std::string& host, const std::string& target) {
    std::string seen;
    node_.record_reads(&seen);
    websocket::stream<NodeStream&> ws(node_);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    auto [ec] = co_await ws.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
    node_.record_reads(nullptr);
    if (ec) co_return ec;
    auto end = seen.find("\r\n\r\n");
    if (end == std::string::npos) co_return beast::http::error::partial_message;
    early_ = seen.substr(end + 4);
    co_return error_code{};
  }

  // Pings every heartbeat period until Close or the first failed ping. Holds the connection
  // only while a ping is under way, so a dropped connection still goes away.
  void start_heartbeat() {
    auto self = std::static_pointer_cast<WSConnection>(shared_from_this());
    asio::co_spawn(ex_, heartbeat(self, ticker_, timeouts_.heartbeat), asio::detached);
  }

  // A message in as many reads as it takes, straight into the caller's buffer; a read ends
  // with its frame. An empty message is skipped: a 0-byte read would mean the end of the
  // stream.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (closed_) co_return fail(closed_error());
    if (read_error_) co_return fail(*read_error_);
    if (buf.empty()) co_return 0;
    node_.read_deadline().set(Clock::now() + timeouts_.read);
    for (;;) {
      if (owed_) co_await settle();
      if (read_error_) co_return fail(*read_error_);
      if (std::size_t n = take(buf)) co_return n;
      if (owed_) continue;
      auto target = reader_.prepare(buf);
      std::size_t got = take_early(target);
      if (got == 0) {
        auto [ec, n] = co_await node_.async_read_some(into(target),
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec && n == 0) {
          read_error_ = network_error(ec);
          co_return fail(*read_error_);
        }
        got = n;
      }
      if (std::size_t n = reader_.commit(got)) co_return n;
    }
  }

  // Over TLS a readable socket need not mean readable bytes: there read() serves.
  bool can_read_now() const override { return !node_.has_tls() && !closed_; }

  Result<std::size_t> read_now(std::span<std::uint8_t> buf) override {
    if (closed_) return fail(closed_error());
    if (read_error_) return fail(*read_error_);
    if (buf.empty()) return 0;
    if (!non_blocking_) {
      error_code ec;
      node_.socket().non_blocking(true, ec);
      if (ec) return fail(stream::error_from(ec));
      non_blocking_ = true;
    }
    // Fills the buffer across frames until the socket has no more: bytes a read took past a
    // frame's end (the next header and what follows it) join the same relay write.
    std::size_t total = 0;
    bool drained = false;
    while (total < buf.size() && !owed_) {
      auto rest = buf.subspan(total);
      if (std::size_t n = take(rest)) {
        total += n;
        continue;
      }
      if (owed_ || drained) break;
      auto target = reader_.prepare(rest);
      std::size_t got = take_early(target);
      if (got == 0) {
        error_code ec;
        got = node_.socket().read_some(into(target), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
          node_.note_failure(ec);
          read_error_ = network_error(ec);
          if (total > 0) break;  // the next call reports it
          return fail(*read_error_);
        }
        drained = got < target.payload.size() + target.stash.size();
      }
      total += reader_.commit(got);
    }
    return total;  // 0 with a frame owed: wait_readable() sends it
  }

  asio::awaitable<Result<void>> wait_readable() override {
    if (closed_) co_return fail(closed_error());
    if (owed_) co_await settle();
    if (read_error_ || !early_.empty()) co_return Result<void>{};  // read_now() reports it
    node_.read_deadline().set(Clock::now() + timeouts_.read);
    auto [ec] = co_await node_.read_deadline().run<std::tuple<error_code>>([&](auto token) {
      return node_.socket().async_wait(tcp::socket::wait_read, std::move(token));
    });
    if (ec) {
      node_.note_failure(ec);
      read_error_ = network_error(ec);
      co_return fail(*read_error_);
    }
    co_return Result<void>{};
  }

  // One write is one binary message, masked in the caller's buffer.
  asio::awaitable<Result<std::size_t>> write_in_place(std::span<std::uint8_t> buf) override {
    if (closed_) co_return fail(closed_error().wrap("WebSocket写入失败"));
    if (!co_await take_write_turn()) co_return fail(write_error(asio::error::operation_aborted));
    writing_ = true;
    node_.write_deadline().set(Clock::now() + timeouts_.write);
    auto ec = co_await send_frame(Opcode::binary, buf);
    writing_ = false;
    end_write_turn(ec);
    if (ec) co_return fail(write_error(ec));
    co_return buf.size();
  }

  // The caller keeps its bytes: they are masked in a copy.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    std::vector<std::uint8_t> copy(buf.begin(), buf.end());
    co_return co_await write_in_place(copy);
  }

  // No close frame: the node sees the connection end.
  void close() override {
    if (closed_.exchange(true)) return;
    auto self = std::static_pointer_cast<WSConnection>(shared_from_this());
    asio::dispatch(ex_, [self] {
      self->ticker_->cancel();
      self->gate_.cancel();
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

  // Payload from what has been read; 0 when more must be read or a frame is owed first.
  std::size_t take(std::span<std::uint8_t> buf) {
    for (;;) {
      auto step = reader_.next(buf);
      if (!step) {  // fail the connection: tell the node why, then hang up
        owe(Opcode::close, close_payload(step.error().code), step.error().error);
        return 0;
      }
      switch (step->kind) {
        case FrameReader::Kind::need_input: return 0;
        case FrameReader::Kind::data: return step->size;
        case FrameReader::Kind::pong:
          node_.read_deadline().set(Clock::now() + timeouts_.read);
          continue;
        case FrameReader::Kind::ping: owe(Opcode::pong, step->control); return 0;
        case FrameReader::Kind::close: {
          std::string reason(step->control.begin(), step->control.end());
          Error e(close_text(step->code, reason),
                  step->code == 1000 || step->code == 1001 ? ErrorKind::eof : ErrorKind::other);
          if (step->code != 1001) e = e.wrap("WebSocket读取异常");
          // The answer carries the code alone.
          owe(Opcode::close, close_payload(step->code == 1005 ? kCloseNormal : step->code), e);
          return 0;
        }
      }
    }
  }

  static std::array<std::uint8_t, 2> close_payload(std::uint16_t code) {
    return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xff)};
  }

  void owe(Opcode op, std::span<const std::uint8_t> payload, std::optional<Error> then = {}) {
    owed_ = op;
    owed_size_ = payload.size();
    std::copy(payload.begin(), payload.end(), owed_payload_.begin());
    owed_end_ = std::move(then);
  }

  // Sends the frame a read owes: a pong, or the close that ends the stream.
  asio::awaitable<void> settle() {
    Opcode op = *owed_;
    owed_.reset();
    auto end = std::move(owed_end_);
    owed_end_.reset();
    auto ec = co_await send_control(op, std::span(owed_payload_).first(owed_size_));
    if (end) {
      node_.close();
      read_error_ = std::move(*end);
    } else if (ec) {
      read_error_ = network_error(ec);
    }
  }

  // A ping, pong or close frame gets `control` to reach the network; one queued behind a data
  // message may shorten that message's deadline, but never lengthen it.
  TimePoint arm_control_write() {
    TimePoint at = Clock::now() + timeouts_.control;
    auto current = node().write_deadline().at();
    if (writing_ && current != TimePoint{}) at = std::min(at, current);
    node().write_deadline().set(at);
    return at;
  }

  asio::awaitable<error_code> send_control(Opcode op, std::span<std::uint8_t> payload) {
    TimePoint at = arm_control_write();
    if (!co_await take_write_turn()) co_return asio::error::operation_aborted;
    node_.write_deadline().set(at);
    auto ec = co_await send_frame(op, payload);
    end_write_turn(ec);
    co_return ec;
  }

  asio::awaitable<error_code> send_frame(Opcode op, std::span<std::uint8_t> payload) {
    std::uint32_t mask = next_mask();
    auto header = client_frame_header(op, payload.size(), mask);
    apply_mask(payload, mask);
    std::array<asio::const_buffer, 2> frame{asio::buffer(header.bytes.data(), header.size),
                                            asio::buffer(payload.data(), payload.size())};
    auto [ec, n] = co_await asio::async_write(node_, frame, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // One frame at a time on the wire: a data message, a ping of the heartbeat and a read's
  // answer take turns. False when the connection is closed or a write already failed.
  asio::awaitable<bool> take_write_turn() {
    while (write_busy_ && !closed_ && !write_failed_) {
      ++turn_waiters_;
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      --turn_waiters_;
    }
    if (closed_ || write_failed_) co_return false;
    write_busy_ = true;
    co_return true;
  }
  // A failed write leaves a frame cut short: nothing more can follow it.
  void end_write_turn(error_code ec) {
    write_busy_ = false;
    if (ec) write_failed_ = true;
    if (turn_waiters_ > 0) gate_.cancel();
  }

  // One read fills both parts of the target.
  static std::array<asio::mutable_buffer, 2> into(const FrameReader::Target& t) {
    return {asio::buffer(t.payload.data(), t.payload.size()),
            asio::buffer(t.stash.data(), t.stash.size())};
  }

  std::size_t take_early(const FrameReader::Target& t) {
    if (early_.empty()) return 0;
    auto from = reinterpret_cast<const std::uint8_t*>(early_.data());
    std::size_t n = std::min(early_.size(), t.payload.size());
    std::copy_n(from, n, t.payload.data());
    std::size_t m = std::min(early_.size() - n, t.stash.size());
    std::copy_n(from + n, m, t.stash.data());
    early_.erase(0, n + m);
    return n + m;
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
      if (co_await self->send_control(Opcode::ping, {})) co_return;
    }
  }

  // An operation cut short by an earlier failure reports that failure, the one worth showing.
  Error network_error(error_code ec) const {
    if (closed_) return closed_error();
    if (auto first = node_.failure(); first && ec == asio::error::operation_aborted) ec = first;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      return Error(close_text(1006, "unexpected EOF"), ErrorKind::eof);
    return stream::error_from(ec);
  }
  Error write_error(error_code ec) const {
    if (closed_) return closed_error().wrap("WebSocket写入失败");
    return network_error(ec).wrap("WebSocket写入失败");
  }

  NodeStream node_;
  asio::any_io_executor ex_;
  WSTimeouts timeouts_;
  std::shared_ptr<asio::steady_timer> ticker_;
  asio::steady_timer gate_;  // never expires: cancelled to wake who waits for a turn
  FrameReader reader_;
  std::string early_;  // read with the handshake's answer
  std::optional<Error> read_error_;
  std::optional<Opcode> owed_;
  std::array<std::uint8_t, 125> owed_payload_{};
  std::size_t owed_size_ = 0;
  std::optional<Error> owed_end_;  // the read's error once the owed frame is out
  int turn_waiters_ = 0;
  bool write_busy_ = false;
  bool write_failed_ = false;
  bool writing_ = false;
  bool non_blocking_ = false;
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

  auto socket = co_await stream::dial_tcp(ex, plan.connect_to, until);
  if (!socket) co_return failed(socket.error());

  std::shared_ptr<Tls> tls_keep = plan.tls ? tls() : nullptr;
  auto conn = std::make_shared<WSConnection>(std::move(*socket),
                                             tls_keep ? &tls_keep->context : nullptr, timeouts_);
  // TLS and the upgrade run under the dial's deadline, on the same network deadlines that
  // later bound every read and write.
  conn->node().read_deadline().set(until);
  conn->node().write_deadline().set(until);
  auto hand_up = [&](error_code ec) {
    if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    conn->close();
    return failed(stream::error_from(ec));
  };

  if (auto* tls = conn->node().tls()) {
    if (!is_ip_literal(plan.server_name))
      SSL_set_tlsext_host_name(tls->native_handle(), plan.server_name.c_str());
    tls->set_verify_callback(ssl::host_name_verification(plan.server_name));
    // The handshake talks to the socket directly, so the deadline races it here.
    stream::Deadline d(ex);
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

  auto ec = co_await conn->upgrade(plan.host_header, plan.target);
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
