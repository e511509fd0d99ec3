/*
 * Dials QUIC sessions and presents each one as a stream connection with deadlines. A dial takes
 * the shared TLS config, resolves the address, connects a Session and wraps it in a
 * QuicConnection. Reads, writes and waits then arm a deadline from the caller's limit and an idle
 * bound, and leave the transfer to the session. Deadline setters run on the session's executor,
 * where they recompute the same limits. Once the connection is closed, reads, writes and waits
 * fail with ErrorKind::closed.
 */
#include "core/internal/transport/quic/quic_transport.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/internal/transport/quic/session.hpp"
#include "core/internal/transport/udp_address.hpp"
#include "core/pkg/stream/socket_connection.hpp"

namespace zarvex::transport::quic {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadIdle = 300s;
constexpr auto kWriteIdle = 30s;

Error timeout_error() { return stream::error_from(asio::error::timed_out); }

// A default TimePoint means no limit, so it has to be ruled out before std::min, which would
// otherwise compare it as an ordinary time. With a unset and b at now + 300 s the result is b;
// with both unset it stays unset.
TimePoint earliest(TimePoint a, TimePoint b) {
  if (a == TimePoint{}) return b;
  if (b == TimePoint{}) return a;
  return std::min(a, b);
}

}  // namespace

QuicTransport::QuicTransport(std::string path)
    : path_(std::move(path)), tickets_(std::make_shared<TicketStore>()) {}

QuicTransport::QuicTransport(std::string path, certs::PinnedCertificate pinned)
    : path_(std::move(path)),
      pinned_(std::move(pinned)),
      tickets_(std::make_shared<TicketStore>()) {}

TransportPtr make_quic_transport(std::string path) {
  return std::make_shared<QuicTransport>(std::move(path));
}

// Built on the first dial and shared by all sessions after: a trust list of its own costs
// each connection about 20 KiB. A failure is not kept, so the next dial tries again.
Result<certs::TlsClientConfigPtr> QuicTransport::tls_config() {
  // Held while the config is built, so dials racing on different threads wait for the first build
  // instead of each making their own.
  std::lock_guard lock(tls_mu_);
  if (tls_) return tls_;
  auto tls = pinned_ ? certs::make_tls_client_config(*pinned_) : certs::zarvex_client_tls_config();
  if (tls) tls_ = *tls;
  return tls;
}

asio::awaitable<Result<ConnectionPtr>> QuicTransport::dial(std::string address,
                                                           TimePoint deadline) {
  auto tls = tls_config();
  if (!tls) co_return fail(tls.error().wrap("failed to get TLS config"));

  auto remote = co_await resolve_udp(std::move(address));
  if (!remote) co_return fail(remote.error().wrap("failed to dial QUIC"));

  // The connection lives on the dialling coroutine's executor, as the relay that uses it.
  auto session = std::make_shared<Session>(co_await asio::this_coro::executor, std::move(*tls),
                                           tickets_);
  auto connected = co_await session->connect(*remote, deadline);
  if (!connected) {
    const auto& e = connected.error();
    // The stage picks the prefix callers see: Stage::dial gives "failed to dial QUIC", any other
    // stage "failed to open stream".
    co_return fail(e.error.wrap(e.stage == Session::Stage::dial ? "failed to dial QUIC"
                                                                : "failed to open stream"));
  }
  co_return std::make_shared<QuicConnection>(std::move(session), path_);
}

// ---- QuicConnection ------------------------------------------------------------------

QuicConnection::QuicConnection(std::shared_ptr<Session> session, std::string path)
    : session_(std::move(session)),
      path_(std::move(path)),
      read_deadline_(session_->executor()),
      write_deadline_(session_->executor()) {}

QuicConnection::~QuicConnection() { close(); }

// Callers on the connection's executor run at once; others are brought onto it.
template <typename F>
void QuicConnection::run_on_executor(F f) {
  // The setters' lambdas capture a raw this, so the owning pointer travels with the queued call
  // and keeps the object alive until it has run.
  auto self = weak_from_this().lock();
  if (!self) {  // not shared-owned: only its own executor can reach it
    f();
    return;
  }
  asio::dispatch(session_->executor(), [self, f = std::move(f)]() mutable { f(); });
}

asio::awaitable<Result<std::size_t>> QuicConnection::read(std::span<std::uint8_t> buf) {
  if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
  // The idle bound starts afresh with each read. With no caller deadline the read may wait 300 s;
  // with one 2 s away, it ends after 2 s.
  read_bound_ = Clock::now() + kReadIdle;
  read_deadline_.set(earliest(read_set_, read_bound_));
  // As on a socket, a deadline already past fails the read even with bytes waiting.
  if (read_deadline_.expired()) co_return fail(timeout_error());
  co_return co_await session_->read(buf, read_deadline_);
}

// Never waits, so it leaves both deadlines as they are.
Result<std::size_t> QuicConnection::read_now(std::span<std::uint8_t> buf) {
  if (closed_) return fail("use of closed network connection", ErrorKind::closed);
  return session_->read_now(buf);
}

asio::awaitable<Result<void>> QuicConnection::wait_readable() {
  if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
  read_bound_ = Clock::now() + kReadIdle;
  read_deadline_.set(earliest(read_set_, read_bound_));
  co_return co_await session_->wait_readable(read_deadline_);
}

asio::awaitable<Result<std::size_t>> QuicConnection::write(std::span<const std::uint8_t> buf) {
  if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
  write_bound_ = Clock::now() + kWriteIdle;
  write_deadline_.set(earliest(write_set_, write_bound_));
  // As on a socket, a deadline already past fails the write even with room for it.
  if (write_deadline_.expired()) co_return fail(timeout_error());
  co_return co_await session_->write(buf, write_deadline_);
}

std::size_t QuicConnection::write_room() const {
  // A closed connection reports unlimited room, so a caller that asks first goes on to write and
  // gets the closed error there.
  return closed_ ? SIZE_MAX : session_->write_room();
}

asio::awaitable<Result<void>> QuicConnection::wait_write_room() {
  if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
  write_bound_ = Clock::now() + kWriteIdle;
  write_deadline_.set(earliest(write_set_, write_bound_));
  co_return co_await session_->wait_room(write_deadline_);
}

asio::awaitable<Result<void>> QuicConnection::close_write() {
  if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
  // closed_ stays false, so reading can go on after the sending side has ended.
  co_return session_->shutdown_write();
}

void QuicConnection::close() {
  // The exchange lets just one caller through, so repeated calls and the destructor do nothing
  // more.
  if (closed_.exchange(true)) return;
  // The lambda holds the session rather than this: the destructor also comes here, when the
  // connection can no longer be kept alive.
  asio::dispatch(session_->executor(), [s = session_] { s->close(0, "connection closed"); });
}

std::string QuicConnection::local_addr() const { return session_->local_addr(); }
std::string QuicConnection::remote_addr() const { return session_->remote_addr(); }
asio::any_io_executor QuicConnection::executor() const { return session_->executor(); }

Result<void> QuicConnection::set_deadline(TimePoint t) {
  run_on_executor([this, t] {
    read_set_ = write_set_ = t;
    // Combined with the bound of the latest read, not a new one. If that read began at 0 s, its
    // bound is 300 s: a deadline of 10 s brings the limit to 10 s, and clearing it restores 300 s.
    // Before any read the bound is unset and t alone counts.
    read_deadline_.set(earliest(t, read_bound_));
    write_deadline_.set(earliest(t, write_bound_));
  });
  return {};
}

Result<void> QuicConnection::set_read_deadline(TimePoint t) {
  run_on_executor([this, t] {
    read_set_ = t;
    read_deadline_.set(earliest(t, read_bound_));
  });
  return {};
}

Result<void> QuicConnection::set_write_deadline(TimePoint t) {
  run_on_executor([this, t] {
    write_set_ = t;
    write_deadline_.set(earliest(t, write_bound_));
  });
  return {};
}

}  // namespace zarvex::transport::quic
