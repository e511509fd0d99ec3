#include "core/internal/transport/quic/session.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/pkg/stream/socket_connection.hpp"
#include "core/internal/transport/datagram.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::transport::quic {

namespace {

using namespace std::chrono_literals;

// Settings of the tunnel's QUIC connection.
constexpr ngtcp2_duration kHandshakeTimeout = 30 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kIdleTimeout = 600 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kKeepAlive = 30 * NGTCP2_SECONDS;
// ngtcp2 grants the peer no credit unless told; these are quic-go's windows, the library
// the nodes run: 512 KiB per stream growing to 6 MiB, 1.5 times that for the connection
// growing to 15 MiB.
constexpr std::uint64_t kStreamWindow = 512 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = kStreamWindow * 3 / 2;
constexpr std::uint64_t kMaxConnectionWindow = 15 * 1024 * 1024;
// Largest datagram we build; path MTU discovery probes up to it.
constexpr std::size_t kMaxPacket = 1452;
// Packets one flush writes at most before the timer and the reader get a turn.
constexpr std::size_t kMaxPacketsPerFlush = 64;
// Asked of the kernel for each direction; bursts from the node otherwise overflow the
// default receive buffer. The kernel may grant less.
constexpr int kSocketBuffer = 4 << 20;
// How long a closing connection waits for the node to take the stream's end and end its
// own side: at least this, at least three probe time-outs, at most kMaxLinger.
constexpr auto kMinLinger = 1s;
constexpr auto kMaxLinger = 5s;
// The cipher suites QUIC allows, TLS 1.3 only, no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

// Parsed once and shared: every session holding its own parse of the same string costs
// about 8 KiB a connection. Sessions count their references to it.
Result<gnutls_priority_t> shared_priority() {
  static const auto parsed = []() -> Result<gnutls_priority_t> {
    gnutls_priority_t p = nullptr;
    if (int rv = gnutls_priority_init(&p, kPriority, nullptr); rv != 0)
      return fail(gnutls_strerror(rv));
    return p;
  }();
  return parsed;
}

Timestamp now_ts() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Error canceled_by_remote(std::int64_t stream_id, std::uint64_t app_error) {
  return Error(fmt::format("stream {} canceled by remote with error code {}", stream_id, app_error));
}

Error closed_error() { return Error("use of closed network connection", ErrorKind::closed); }
Error deadline_error() { return Error("context deadline exceeded", ErrorKind::timeout); }

// Trampolines: the ngtcp2 contract on one screen, the logic in Session's members.
Session* session_of(void* user_data) { return static_cast<Session*>(user_data); }

int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                     const std::uint8_t* data, std::size_t datalen, void* user_data) {
  // Once the handshake is over and its TLS session let go, what the node may still send on
  // the crypto stream (more session tickets) has no reader left.
  if (!session_of(user_data)->tls_kept()) return 0;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, user_data);
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  return session_of(user_data)->on_handshake_completed();
}

int handshake_confirmed(ngtcp2_conn*, void* user_data) {
  return session_of(user_data)->on_handshake_confirmed();
}

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                     const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  return session_of(user_data)->on_recv_stream_data(flags, stream_id, {data, datalen});
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                             std::uint64_t datalen, void* user_data, void*) {
  return session_of(user_data)->on_acked_stream_data_offset(stream_id, offset, datalen);
}

int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                 std::uint64_t app_error_code, void* user_data, void*) {
  return session_of(user_data)->on_stream_close(flags, stream_id, app_error_code);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  return session_of(user_data)->on_recv_stateless_reset();
}

int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return session_of(user_data)->on_extend_max_local_streams_bidi();
}

void fill_random(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, destlen);
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                          void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                 void* user_data, void*) {
  return session_of(user_data)->on_stream_reset(stream_id, app_error_code);
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                           void*) {
  return session_of(user_data)->on_extend_max_stream_data(stream_id);
}

int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                        void* user_data, void*) {
  return session_of(user_data)->on_stream_stop_sending(stream_id, app_error_code);
}

int session_ticket_received(gnutls_session_t tls, unsigned, unsigned, unsigned,
                            const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls));
  static_cast<Session*>(ref->user_data)->on_session_ticket();
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Session*>(ref->user_data)->conn();
}

const ngtcp2_callbacks kCallbacks = {
    ngtcp2_crypto_client_initial_cb,
    nullptr,  // recv_client_initial
    recv_crypto_data,
    handshake_completed,
    nullptr,  // recv_version_negotiation
    ngtcp2_crypto_encrypt_cb,
    ngtcp2_crypto_decrypt_cb,
    ngtcp2_crypto_hp_mask_cb,
    recv_stream_data,
    acked_stream_data_offset,
    nullptr,  // stream_open
    stream_close,
    recv_stateless_reset,
    ngtcp2_crypto_recv_retry_cb,
    extend_max_local_streams_bidi,
    nullptr,  // extend_max_local_streams_uni
    fill_random,
    get_new_connection_id,
    nullptr,  // remove_connection_id
    ngtcp2_crypto_update_key_cb,
    nullptr,  // path_validation
    nullptr,  // select_preferred_addr
    stream_reset,
    nullptr,  // extend_max_remote_streams_bidi
    nullptr,  // extend_max_remote_streams_uni
    extend_max_stream_data,
    nullptr,  // dcid_status
    handshake_confirmed,
    nullptr,  // recv_new_token
    ngtcp2_crypto_delete_crypto_aead_ctx_cb,
    ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
    nullptr,  // recv_datagram
    nullptr,  // ack_datagram
    nullptr,  // lost_datagram
    ngtcp2_crypto_get_path_challenge_data_cb,
    stream_stop_sending,
    ngtcp2_crypto_version_negotiation_cb,
    nullptr,  // recv_rx_key
    nullptr,  // recv_tx_key
    nullptr,  // early_data_rejected
};

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  return net::join_host_port(ep.address().to_string(), ep.port());
}

}  // namespace

Session::Session(asio::any_io_executor ex, certs::TlsClientConfigPtr tls,
                 std::shared_ptr<TicketStore> tickets)
    : ex_(std::move(ex)),
      tls_config_(std::move(tls)),
      tickets_(std::move(tickets)),
      socket_(ex_),
      timer_(ex_),
      linger_(ex_),
      read_waker_(ex_),
      write_waker_(ex_),
      state_waker_(ex_) {}

Session::~Session() {
  if (poller_.polled()) ::close(fd_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// ---- set-up --------------------------------------------------------------------------

Result<void> Session::open_socket(const asio::ip::udp::endpoint& remote) {
  error_code ec;
  socket_.open(remote.protocol(), ec);
  if (!ec) {
    int fd = socket_.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    socket_.connect(remote, ec);
  }
  if (!ec) socket_.non_blocking(true, ec);
  if (!ec) fd_ = socket_.native_handle();
  if (!ec) {
    error_code ignored;  // a smaller buffer only costs throughput
    socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  }
  asio::ip::udp::endpoint local;
  if (!ec) local = socket_.local_endpoint(ec);
  if (ec) return fail(stream::error_from(ec));
  ends_.local_text = endpoint_text(local);
  ends_.remote_text = endpoint_text(remote);
  std::memcpy(&ends_.local, local.data(), local.size());
  ends_.local_len = static_cast<socklen_t>(local.size());
  std::memcpy(&ends_.remote, remote.data(), remote.size());
  ends_.remote_len = static_cast<socklen_t>(remote.size());
  return {};
}

Result<void> Session::start_tls() {
  auto priority = shared_priority();
  if (!priority) return fail(priority.error());
  int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv == 0) rv = gnutls_priority_set(tls_, *priority);
  if (rv != 0) return fail(gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
    return fail("cannot configure the TLS session for QUIC");
  if (auto applied = tls_config_->apply(tls_); !applied) return applied;
  conn_ref_ = {get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (tickets_) {
    // A ticket the node no longer takes just means a full handshake.
    if (auto ticket = tickets_->take(ends_.remote_text); !ticket.empty())
      gnutls_session_set_data(tls_, ticket.data(), ticket.size());
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                       GNUTLS_HOOK_POST, session_ticket_received);
  }
  return {};
}

Result<void> Session::start_engine() {
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0)
    return fail("no random connection ID");

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = kHandshakeTimeout;
  settings.max_tx_udp_payload_size = kMaxPacket;
  settings.max_stream_window = kMaxStreamWindow;
  settings.max_window = kMaxConnectionWindow;
  settings.no_pmtud = 0;
  // A flush carries the acknowledgement at once: ngtcp2's own delay (an eighth of the RTT,
  // microseconds on a short path) would bring the timer back for every batch. Which wake-ups
  // flush is defer_ack()'s choice.
  settings.ack_thresh = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.max_idle_timeout = kIdleTimeout;
  params.max_udp_payload_size = datagram::kMaxDatagram;
  params.max_datagram_frame_size = 0;  // no unreliable datagrams

  const ngtcp2_path initial = path();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &initial, NGTCP2_PROTO_VER_V1,
                                  &kCallbacks, &settings, &params, arena_.mem(), this);
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAlive);
  return {};
}

ngtcp2_path Session::path() {
  return {{reinterpret_cast<ngtcp2_sockaddr*>(&ends_.local), ends_.local_len},
          {reinterpret_cast<ngtcp2_sockaddr*>(&ends_.remote), ends_.remote_len},
          nullptr};
}

asio::awaitable<std::expected<void, Session::DialError>> Session::connect(
    asio::ip::udp::endpoint remote, TimePoint deadline) {
  auto ready = open_socket(remote);
  if (ready) ready = start_tls();
  if (ready) ready = start_engine();
  if (!ready) {
    teardown();
    co_return std::unexpected(DialError{Stage::dial, ready.error()});
  }
  wait_socket_readable();
  after_io();

  stream::Deadline d(ex_);
  d.set(deadline);
  while (!handshake_done_ && !error_) {
    if (co_await wait(state_waker_, d) == asio::error::timed_out) {
      close_now(0, "");
      co_return std::unexpected(DialError{Stage::dial, deadline_error()});
    }
  }
  if (!handshake_done_) co_return std::unexpected(DialError{Stage::dial, *error_});
  if (auto opened = co_await open_stream(d); !opened)
    co_return std::unexpected(DialError{Stage::open_stream, opened.error()});
  co_return std::expected<void, DialError>{};
}

// Waits for the node's stream credit, like quic-go's OpenStreamSync.
asio::awaitable<Result<void>> Session::open_stream(stream::Deadline& deadline) {
  for (;;) {
    if (error_) co_return fail(*error_);
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id_, nullptr);
    if (rv == 0) co_return Result<void>{};
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      close_now(0, "failed to open stream");
      co_return fail(ngtcp2_strerror(rv));
    }
    can_open_stream_ = false;
    while (!can_open_stream_ && !error_) {
      if (co_await wait(state_waker_, deadline) == asio::error::timed_out) {
        close_now(0, "failed to open stream");
        co_return fail(deadline_error());
      }
    }
  }
}

asio::awaitable<error_code> Session::wait(asio::steady_timer& waker, stream::Deadline& deadline) {
  waker.expires_at(TimePoint::max());
  auto [ec] = co_await deadline.run<std::tuple<error_code>>(
      [&](auto token) { return waker.async_wait(std::move(token)); });
  co_return ec;
}

void Session::wake_all() {
  read_waker_.cancel();
  write_waker_.cancel();
  state_waker_.cancel();
}

// ---- reading and writing --------------------------------------------------------------

Result<std::size_t> Session::read_now(std::span<std::uint8_t> buf) {
  if (closing_) return fail(closed_error());
  if (buf.empty()) return std::size_t{0};
  if (rx_.buffered() > 0) {
    const std::size_t n = rx_.take(buf, poller_.polled());
    if (!torn_down_) {
      // Credit grows only as the application reads, which bounds what we buffer.
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      // While the socket is polled the credit goes with the next poll's acknowledgement: the
      // node's window holds many polls' worth.
      if (poller_.polled())
        acks_.credit_given();
      else
        after_io();
    }
    return n;
  }
  if (rx_.fin()) return fail(eof_error());
  if (rx_.error()) return fail(*rx_.error());
  if (error_) return fail(*error_);
  return std::size_t{0};
}

bool Session::readable() const { return closing_ || rx_.readable() || error_; }

asio::awaitable<Result<void>> Session::wait_readable(stream::Deadline& deadline) {
  while (!readable()) {
    auto ec = co_await wait(read_waker_, deadline);
    // Bytes held for a hand-over arrived in time.
    if (ec == asio::error::timed_out && !readable()) co_return fail(stream::error_from(ec));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> Session::read(std::span<std::uint8_t> buf,
                                                   stream::Deadline& deadline) {
  for (;;) {
    auto n = read_now(buf);
    if (!n || *n > 0 || buf.empty()) co_return n;
    if (auto w = co_await wait_readable(deadline); !w) co_return fail(w.error());
  }
}

// Only this session's own progress wakes a writer waiting for room. So the room and what to
// wait for come from one reading of the process's total: read apart, a total that crossed
// the budget in between (other threads' sessions) could leave a writer holding nothing
// waiting for room it has, with nothing in flight to wake it.
SendQueue::Room Session::room_now() const {
  // A write would fail at once: let the writer come and hear why.
  if (closing_ || error_) return {SendQueue::kUnsentCap, 0};
  return tx_.room();
}

std::size_t Session::write_room() const { return room_now().room; }

asio::awaitable<Result<void>> Session::wait_room(stream::Deadline& deadline) {
  for (;;) {
    auto r = room_now();
    if (r.room >= r.wait_for) co_return Result<void>{};
    auto ec = co_await wait(write_waker_, deadline);
    if (ec == asio::error::timed_out) co_return fail(stream::error_from(ec));
  }
}

// Takes the bytes once there is room and returns: they go out as the congestion window and
// pacing allow, and stay until acknowledged.
asio::awaitable<Result<std::size_t>> Session::write(std::span<const std::uint8_t> buf,
                                                    stream::Deadline& deadline) {
  for (;;) {
    if (closing_) co_return fail(closed_error());
    if (error_) co_return fail(*error_);
    if (tx_.error()) co_return fail(*tx_.error());
    if (tx_.fin_queued()) co_return fail(fmt::format("write on closed stream {}", stream_id_));
    if (buf.empty()) co_return std::size_t{0};
    if (write_room() > 0) break;
    auto ec = co_await wait(write_waker_, deadline);
    if (ec == asio::error::timed_out) co_return fail(stream::error_from(ec));
  }
  tx_.push(buf);
  after_io();
  co_return buf.size();
}

Result<void> Session::shutdown_write() {
  if (closing_) return fail(closed_error());
  if (error_) return fail(*error_);
  if (!tx_.fin_queued()) {
    tx_.queue_fin();
    after_io();
  }
  return {};
}

// ---- the socket ----------------------------------------------------------------------

// Waits by peeking at no bytes: asio tries a receive at once and otherwise keeps it queued
// on the socket's standing registration, where a plain wait re-registers the socket with
// epoll (a system call) every time.
void Session::wait_socket_readable() {
  if (read_pending_) return;
  read_pending_ = true;
  socket_.async_receive(asio::mutable_buffer(), asio::socket_base::message_peek,
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          self->read_pending_ = false;
                          if (self->torn_down_) return;
                          // A refusal (ICMP for an earlier datagram) is the receive's to take.
                          if (ec && ec != asio::error::connection_refused) {
                            self->terminate(stream::error_from(ec));
                            return;
                          }
                          self->on_readable();
                        });
}

// Takes what has arrived in batches, hands it to the reader, then lets ngtcp2 answer
// (acknowledgements, credit) once, unless defer_ack() leaves that to a later wake-up.
void Session::on_readable() {
  auto r = datagram::receive(fd_, poller_.datagrams_per_read(),
                             [this](std::span<const std::uint8_t> pkt, const sockaddr_storage&) {
                               handle_datagram(pkt);
                               return !torn_down_;
                             });
  if (torn_down_) return;
  if (r.error != 0) {
    terminate(stream::error_from(error_code(r.error, boost::system::system_category())));
    return;
  }
  const auto now = now_ts();
  deliver_rx(now);
  if (defer_ack(now))
    update_timer();
  else
    after_io();
  if (torn_down_) return;
  // The socket signals readiness on new data only, so a socket left unread is come back to
  // after the other work queued meanwhile.
  if (!r.drained) {
    asio::post(ex_, [self = shared_from_this()] {
      if (!self->torn_down_) self->on_readable();
    });
    return;
  }
  read_next(now);
}

// Whether the next read waits for the reactor or for the poll timer.
void Session::read_next(Timestamp now) {
  const bool may_poll = handshake_confirmed_ && !closing_ && blocked_.empty();
  switch (poller_.after_drained(now, rx_.received(), may_poll, read_pending_)) {
    case SocketPoller::Next::watch:
      wait_socket_readable();
      return;
    case SocketPoller::Next::stop_polling:
      resume_reactor();
      return;
    case SocketPoller::Next::start_polling:
      leave_reactor();
      if (torn_down_) return;
      [[fallthrough]];
    case SocketPoller::Next::poll_again:
      poller_.schedule(now);
      update_timer();
      return;
  }
}

// Out of the reactor, nothing wakes the thread for a datagram; the timer reads them at the
// poller's time. Leaving and coming back cost an epoll_ctl each.
void Session::leave_reactor() {
  error_code ec;
  socket_.release(ec);
  if (ec) {
    terminate(stream::error_from(ec));
    return;
  }
  poller_.started();
}

void Session::resume_reactor() {
  poller_.stopped();
  rx_.release_if_drained();
  error_code ec;
  socket_.assign(ends_.remote.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                 fd_, ec);
  if (ec) {
    ::close(fd_);
    terminate(stream::error_from(ec));
    return;
  }
  socket_.non_blocking(true, ec);
  wait_socket_readable();
}

// Keeps the datagrams the full socket did not take and stops flushing until they are out.
void Session::wait_writable(std::span<const std::uint8_t> unsent, std::size_t segment) {
  blocked_.assign(unsent.begin(), unsent.end());
  blocked_segment_ = segment;
  if (poller_.polled()) resume_reactor();
  socket_.async_wait(asio::socket_base::wait_write,
                     [self = shared_from_this()](error_code) { self->on_send_ready(); });
}

void Session::on_send_ready() {
  if (torn_down_ || blocked_.empty()) return;
  auto pending = std::move(blocked_);
  blocked_.clear();
  auto left = datagram::send_segmented(fd_, nullptr, 0, pending, blocked_segment_);
  if (left > 0) {
    wait_writable(std::span(pending).last(left), blocked_segment_);
    return;
  }
  after_io();
}

// ---- the engine's I/O ----------------------------------------------------------------

void Session::handle_datagram(std::span<const std::uint8_t> pkt) {
  if (torn_down_) return;
  const ngtcp2_path from = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &from, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv == 0) acks_.packet_taken();
  if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    terminate(peer_close_error());  // the node closed; nothing more may be sent
    return;
  }
  if (auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0 || rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    terminate(tls_error(), &ccerr);
    return;
  }
  terminate_engine_error(rv);
}

// Writes what ngtcp2 has ready, at most one send quantum, then lets pacing bring us back.
// Datagrams of one size go out together, one system call per batch.
void Session::flush() {
  if (torn_down_ || !conn_ || !blocked_.empty()) return;
  acks_.flushed();
  // The batch lives only during this call, so every session on the thread shares it.
  auto& buffer = datagram::thread_scratch<std::array<std::uint8_t, datagram::kBatchBuffer>>();
  datagram::Batch batch(fd_, buffer);
  const auto ts = now_ts();
  const std::uint64_t sent_before = tx_.sent_offset();
  const Written written = write_packets(batch, ts);
  if (written == Written::failed) return;
  if (written == Written::socket_full || !batch.send())
    wait_writable(batch.unsent(), batch.unsent_segment());
  // Pacing spaces out stream data. Before the first RTT sample ngtcp2 paces against its
  // 333 ms initial RTT, which would hold the client's Finished back for about 20 ms after
  // the Initial, so the handshake goes out unpaced; and a flush of acknowledgements alone
  // is not paced either, or every one would bring the timer back within microseconds. Their
  // bytes count towards the next paced flush.
  if (tx_.sent_offset() != sent_before) {
    if (handshake_done_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    write_waker_.cancel();
  }
}

// The packets of one flush into the batch, each with as much stream data as fits.
Session::Written Session::write_packets(datagram::Batch& batch, Timestamp ts) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1,
      kMaxPacketsPerFlush);
  bool stream_blocked = false;
  std::array<std::span<const std::uint8_t>, 16> runs;
  std::array<ngtcp2_vec, 16> vecs;
  for (std::size_t packets = 0; packets < max_packets;) {
    std::size_t nvec = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream_id_ >= 0 && !stream_blocked && !tx_.error()) {
      nvec = tx_.unsent(runs);
      for (std::size_t i = 0; i < nvec; ++i)
        vecs[i] = {const_cast<std::uint8_t*>(runs[i].data()), runs[i].size()};
      if (nvec > 0 || tx_.fin_unsent()) {
        sid = stream_id_;
        if (tx_.fin_queued()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize datalen = -1;
    auto room = batch.room(kMaxPacket);
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, room.data(), room.size(),
                                       &datalen, flags, sid, vecs.data(), nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account_sent(datalen, flags);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        stream_blocked = true;
        continue;
      }
      batch.send();
      terminate_engine_error(static_cast<int>(n));
      return Written::failed;
    }
    account_sent(datalen, flags);
    if (n == 0) break;
    ++packets;
    if (!batch.commit(static_cast<std::size_t>(n))) return Written::socket_full;
  }
  return Written::all;
}

void Session::account_sent(ngtcp2_ssize datalen, std::uint32_t flags) {
  if (datalen >= 0)
    tx_.sent(static_cast<std::uint64_t>(datalen), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
}

void Session::after_io() {
  if (torn_down_) return;
  if (tls_ && handshake_done_ && (!tickets_ || ticket_seen_)) release_tls();
  if (!arena_trimmed_ && handshake_confirmed_) {
    // The handshake's packet spaces are gone. Their pages matter only when many connections
    // are open; with a few, the next connection in this region would fault them back in.
    if (EngineArena::live() > EngineArena::kKept) arena_.trim();
    arena_trimmed_ = true;
  }
  if (closing_) try_finish_close();
  if (torn_down_) return;
  flush();
  update_timer();
}

// One timer follows the engine's expiry (loss detection, acknowledgements, pacing,
// keep-alive, idle and handshake time-outs), the reader's hold and the socket's poll.
// Re-arming it costs a system call, and the expiry moves with nearly every packet, mostly
// later: the timer is moved only when the expiry comes earlier than it is set for, and a
// wake-up before the expiry sleeps again.
void Session::update_timer() {
  if (torn_down_) return;
  auto expiry = acks_.hold_back(ngtcp2_conn_get_expiry(conn_));
  expiry = std::min({expiry, rx_.hold_until(), poller_.poll_at()});
  if (expiry >= armed_at_) return;
  armed_at_ = expiry;
  auto now = now_ts();
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->on_timer();
  });
}

void Session::on_timer() {
  if (torn_down_) return;
  armed_at_ = kNever;
  auto now = now_ts();
  if (poller_.take_due(now)) {
    on_readable();
    if (torn_down_) return;
    now = now_ts();
  }
  deliver_rx(now);
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    update_timer();
    return;
  }
  handle_expiry(now);
}

void Session::handle_expiry(Timestamp now) {
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate(Error("timeout: no recent network activity", ErrorKind::timeout));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(Error("timeout: handshake did not complete in time", ErrorKind::timeout));
    return;
  }
  if (rv != 0) {
    terminate_engine_error(rv);
    return;
  }
  after_io();
}

void Session::deliver_rx(Timestamp now) {
  if (rx_.hand_over(now)) read_waker_.cancel();
}

bool Session::defer_ack(Timestamp now) {
  // Until the node confirms the handshake, a flush may owe it more than acknowledgements.
  const bool only_receiving =
      handshake_confirmed_ && !closing_ && tx_.all_sent() && blocked_.empty();
  return acks_.defer(now, only_receiving);
}

// ---- closing -------------------------------------------------------------------------

void Session::close(std::uint64_t app_error, std::string reason) {
  if (closing_) return;
  closing_ = true;
  close_code_ = app_error;
  close_reason_ = std::move(reason);
  wake_all();
  if (torn_down_) return;
  if (stream_id_ < 0 || tx_.error()) {
    close_now(close_code_, close_reason_);
    return;
  }
  // A connection close overtakes the stream: quic-go drops data in flight, and a node that
  // has not read our FIN yet sees the close instead of the end. So the close waits until the
  // node has taken everything and ended its side too (as it does once it reads our FIN), or
  // for the linger time at most.
  tx_.queue_fin();
  auto linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
  linger_.expires_after(std::clamp<std::chrono::nanoseconds>(linger, kMinLinger, kMaxLinger));
  linger_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->close_now(self->close_code_, self->close_reason_);
  });
  after_io();
}

void Session::try_finish_close() {
  if (closing_ && !torn_down_ && (stream_closed_ || (tx_.fin_acked() && rx_.ended())))
    close_now(close_code_, close_reason_);
}

void Session::close_now(std::uint64_t app_error, const std::string& reason) {
  if (torn_down_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, app_error, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  terminate(closed_error(), &ccerr);
}

void Session::send_connection_close(const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                              &ccerr, now_ts());
  if (n > 0) {
    ssize_t rv;
    do {
      rv = ::send(fd_, buf.data(), static_cast<std::size_t>(n), 0);
    } while (rv < 0 && errno == EINTR);
  }
}

void Session::terminate(Error e, const ngtcp2_connection_close_error* send_close) {
  if (torn_down_) return;
  if (!error_) error_ = std::move(e);
  if (send_close && conn_) send_connection_close(*send_close);
  teardown();
}

// An engine failure ends the connection with a transport close naming it.
void Session::terminate_engine_error(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  terminate(Error(ngtcp2_strerror(rv)), &ccerr);
}

void Session::teardown() {
  torn_down_ = true;
  // Nothing more is sent: the written bytes no longer count against the budget.
  tx_.release();
  error_code ec;
  timer_.cancel();
  linger_.cancel();
  if (poller_.polled()) {
    poller_.stopped();
    ::close(fd_);
  }
  socket_.close(ec);
  wake_all();
}

Error Session::peer_close_error() const {
  if (stateless_reset_) return Error("received a stateless reset");
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason),
                     ccerr.reason ? ccerr.reasonlen : 0);
  std::string text;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    text = fmt::format("Application error {:#x} (remote)", ccerr.error_code);
  else if (ccerr.error_code >= 0x100 && ccerr.error_code < 0x200)
    text = fmt::format("CRYPTO_ERROR {:#x} (remote)", ccerr.error_code);
  else
    text = fmt::format("transport error {:#x} (remote)", ccerr.error_code);
  if (!reason.empty()) text += ": " + reason;
  return Error(std::move(text));
}

// The handshake's TLS session (its keys, the node's certificate, the transcript: about
// 15 KiB) has no more work once the handshake is over and the node's ticket is kept: packet
// protection and key updates use what ngtcp2 derived from it.
void Session::release_tls() {
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

// The certificate check's own words when it failed, else the TLS alert we sent.
Error Session::tls_error() const {
  auto alert = ngtcp2_conn_get_tls_alert(conn_);
  std::string detail;
  unsigned status = tls_ ? gnutls_session_get_verify_cert_status(tls_) : 0;
  if (status != 0 && status != static_cast<unsigned>(-1)) {
    gnutls_datum_t out{nullptr, 0};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      std::string text(reinterpret_cast<const char*>(out.data), out.size);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      detail = "tls: failed to verify certificate: " + text;
      gnutls_free(out.data);
    }
  }
  if (detail.empty()) {
    const char* name = alert ? gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert))
                             : nullptr;
    detail = fmt::format("tls: {}", name ? name : "handshake failure");
  }
  return Error(fmt::format("CRYPTO_ERROR {:#x} (local): {}", 0x100 + alert, detail));
}

// ---- stream events -------------------------------------------------------------------

int Session::on_handshake_completed() {
  handshake_done_ = true;
  state_waker_.cancel();
  return 0;
}

int Session::on_handshake_confirmed() {
  handshake_confirmed_ = true;
  return 0;
}

int Session::on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id,
                                 std::span<const std::uint8_t> data) {
  if (stream_id != stream_id_) return 0;
  // Handed to the reader after the batch, by deliver_rx().
  rx_.push(data, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int Session::on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t offset,
                                         std::uint64_t datalen) {
  if (stream_id != stream_id_) return 0;
  if (tx_.acknowledged(offset, datalen) > 0) write_waker_.cancel();  // room for a writer
  return 0;
}

int Session::on_stream_close(std::uint32_t, std::int64_t stream_id, std::uint64_t) {
  if (stream_id != stream_id_) return 0;
  stream_closed_ = true;
  if (!rx_.ended()) rx_.fail(Error(fmt::format("stream {} closed", stream_id)));
  if (!tx_.fin_queued() && !tx_.error())
    tx_.fail(Error(fmt::format("stream {} closed", stream_id)));
  read_waker_.cancel();
  write_waker_.cancel();
  return 0;
}

int Session::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error) {
  if (stream_id != stream_id_) return 0;
  rx_.fail(canceled_by_remote(stream_id, app_error));
  read_waker_.cancel();
  return 0;
}

int Session::on_stream_stop_sending(std::int64_t stream_id, std::uint64_t app_error) {
  if (stream_id != stream_id_) return 0;
  tx_.fail(canceled_by_remote(stream_id, app_error));
  write_waker_.cancel();
  return 0;
}

int Session::on_extend_max_local_streams_bidi() {
  can_open_stream_ = true;
  state_waker_.cancel();
  return 0;
}

int Session::on_extend_max_stream_data(std::int64_t) { return 0; }

void Session::on_session_ticket() {
  ticket_seen_ = true;
  gnutls_datum_t data{nullptr, 0};
  if (gnutls_session_get_data2(tls_, &data) != 0) return;
  tickets_->put(ends_.remote_text, std::vector<std::uint8_t>(data.data, data.data + data.size));
  gnutls_free(data.data);
}

int Session::on_recv_stateless_reset() {
  stateless_reset_ = true;
  return 0;
}

}  // namespace zarvex::transport::quic
