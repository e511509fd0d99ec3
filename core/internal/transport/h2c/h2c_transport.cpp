#include "core/internal/transport/h2c/h2c_transport.hpp"

#include <optional>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/pkg/stream/socket_connection.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::transport::h2c {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kConnectTimeout = 30s;
constexpr std::size_t kReadChunk = 4096;
// A node's 101 reply is a few lines; anything near this is not a node.
constexpr std::size_t kMaxResponseHeader = 16 * 1024;

// The upgraded stream. Bytes that arrived in the same read as the end of the 101 header come
// first, so a node that speaks right after its reply loses nothing.
class H2CConnection final : public stream::SocketConnection {
 public:
  H2CConnection(asio::ip::tcp::socket socket) : stream::SocketConnection(std::move(socket)) {}

  // The upgrade is done: from now on every read and write carries its own deadline, so a
  // tunnel whose node goes quiet fails instead of hanging.
  void begin_tunnel(std::vector<std::uint8_t> early_bytes, H2CTimeouts timeouts) {
    early_ = std::move(early_bytes);
    timeouts_ = timeouts;
  }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (early_off_ < early_.size() && !buf.empty() && !closed_) co_return take_early(buf);
    if (timeouts_) set_read_deadline(Clock::now() + timeouts_->read);
    co_return co_await stream::SocketConnection::read(buf);
  }
  Result<std::size_t> read_now(std::span<std::uint8_t> buf) override {
    if (early_off_ < early_.size() && !buf.empty() && !closed_) return take_early(buf);
    return stream::SocketConnection::read_now(buf);
  }
  asio::awaitable<Result<void>> wait_readable() override {
    if (early_off_ < early_.size() && !closed_) co_return Result<void>{};
    if (timeouts_) set_read_deadline(Clock::now() + timeouts_->read);
    co_return co_await stream::SocketConnection::wait_readable();
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if (timeouts_) set_write_deadline(Clock::now() + timeouts_->write);
    co_return co_await stream::SocketConnection::write(buf);
  }
  void close() override {
    closed_ = true;
    stream::SocketConnection::close();
  }

 private:
  std::size_t take_early(std::span<std::uint8_t> buf) {
    std::size_t n = std::min(buf.size(), early_.size() - early_off_);
    std::memcpy(buf.data(), early_.data() + early_off_, n);
    early_off_ += n;
    if (early_off_ == early_.size()) std::vector<std::uint8_t>().swap(early_);
    return n;
  }

  std::vector<std::uint8_t> early_;
  std::size_t early_off_ = 0;
  std::atomic<bool> closed_{false};
  std::optional<H2CTimeouts> timeouts_;  // none during the upgrade
};

// Reads one response header; what arrived beyond it goes to *rest.
asio::awaitable<Result<http::response_parser<http::empty_body>::value_type>> read_response_head(
    Connection& conn, std::vector<std::uint8_t>* rest) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxResponseHeader);
  beast::flat_buffer buf;
  for (;;) {
    auto space = buf.prepare(kReadChunk);
    auto n = co_await conn.read({static_cast<std::uint8_t*>(space.data()), space.size()});
    if (!n) co_return fail(std::move(n.error()));
    buf.commit(*n);
    beast::error_code ec;
    buf.consume(parser.put(buf.data(), ec));
    if (ec == http::error::need_more) continue;
    if (ec) co_return fail(ec.message(), ErrorKind::invalid);
    if (parser.is_header_done()) break;
  }
  auto* data = static_cast<const std::uint8_t*>(buf.data().data());
  rest->assign(data, data + buf.size());
  co_return parser.release();
}

}  // namespace

std::string upgrade_request(std::string_view path, std::string_view address) {
  std::string host(address);
  if (address.find(':') != std::string_view::npos) {
    // A bracketed IPv6 host stays bracketed, as the Host header requires.
    if (auto hp = net::split_host_port(address))
      host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  }
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: \r\n\r\n",
      path, host);
}

asio::awaitable<Result<ConnectionPtr>> H2CTransport::dial(std::string address,
                                                          TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  TimePoint connect_until = Clock::now() + kConnectTimeout;
  if (deadline != TimePoint{}) connect_until = std::min(connect_until, deadline);
  auto socket = co_await stream::dial_tcp(ex, address, connect_until);
  if (!socket) co_return fail(socket.error().wrap("failed to dial TCP"));

  auto conn = std::make_shared<H2CConnection>(std::move(*socket));
  // Nothing else bounds the upgrade exchange, so a silent front end would hold the dial open.
  conn->set_deadline(deadline);

  std::string request = upgrade_request(path_, address);
  auto wrote = co_await conn->write(
      {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  if (!wrote) {
    conn->close();
    co_return fail(wrote.error().wrap("failed to write upgrade request"));
  }

  std::vector<std::uint8_t> rest;
  auto head = co_await read_response_head(*conn, &rest);
  if (!head) {
    conn->close();
    co_return fail(head.error().wrap("failed to read upgrade response"));
  }
  if (head->result_int() != 101) {
    conn->close();
    unsigned code = head->result_int();
    std::string reason(head->reason());
    std::string status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
    co_return fail(fmt::format("upgrade failed, status: {} {}", code, status));
  }
  conn->set_deadline(TimePoint{});
  conn->begin_tunnel(std::move(rest), timeouts_);
  co_return conn;
}

}  // namespace zarvex::transport::h2c
