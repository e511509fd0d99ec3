// One QUIC client connection carrying one bidirectional stream: the ngtcp2 engine, its UDP
// socket and the one timer that follows the engine's expiry. Internal to the "quic"
// transport; everything here runs on the executor the connection was dialled on, which runs
// one handler at a time (a strand, or an io_context run by one thread).
//
// The session is the glue between ngtcp2, the socket and the reader and writer; what to do
// when is decided by classes of their own, tested alone: ReceiveQueue and AckDeferral (the
// receiving side), SendQueue with the process's SendBudget (the sending side) and
// SocketPoller (how the socket is read).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/internal/certs/tls_config.hpp"
#include "core/internal/transport/transport.hpp"
#include "core/pkg/stream/deadline.hpp"
#include "core/internal/transport/quic/engine_memory.hpp"
#include "core/internal/transport/quic/receive_queue.hpp"
#include "core/internal/transport/quic/send_queue.hpp"
#include "core/internal/transport/quic/socket_poller.hpp"
#include "core/internal/transport/quic/ticket_store.hpp"
#include "core/internal/transport/quic/timestamp.hpp"

namespace zarvex::transport::datagram {
class Batch;
}

namespace zarvex::transport::quic {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `tickets` may be null: no resumption.
  Session(asio::any_io_executor ex, certs::TlsClientConfigPtr tls,
          std::shared_ptr<TicketStore> tickets = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handshake and stream opening, given up at the deadline. The error texts are the inner
  // parts: the caller puts "failed to dial QUIC" or "failed to open stream" in front, as
  // `stage` tells.
  enum class Stage { dial, open_stream };
  struct DialError {
    Stage stage;
    Error error;
  };
  asio::awaitable<std::expected<void, DialError>> connect(asio::ip::udp::endpoint remote,
                                                          TimePoint deadline);

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf, stream::Deadline& deadline);
  // What has arrived, without waiting (0: nothing yet); the end and failures as read().
  Result<std::size_t> read_now(std::span<std::uint8_t> buf);
  // Until read_now() would find something (bytes, the end, a failure) or the deadline.
  asio::awaitable<Result<void>> wait_readable(stream::Deadline& deadline);
  // Waits, under the deadline, for room; takes the whole buffer and returns without waiting
  // for it to be sent.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf,
                                             stream::Deadline& deadline);
  // How many bytes a write would take now without waiting (0: none), and a wait, under the
  // deadline, until it can take a useful amount (SendQueue::Room).
  std::size_t write_room() const;
  asio::awaitable<Result<void>> wait_room(stream::Deadline& deadline);
  // Queues the end of stream (FIN) after the data already written.
  Result<void> shutdown_write();
  // Ends the stream (FIN), lets the node acknowledge what is in flight for a short while,
  // then closes the connection with this application error. Pending reads and writes fail
  // at once with ErrorKind::closed.
  void close(std::uint64_t app_error, std::string reason);

  std::string local_addr() const { return ends_.local_text; }
  std::string remote_addr() const { return ends_.remote_text; }
  const asio::any_io_executor& executor() const { return ex_; }

  // ngtcp2 callbacks, reached through the trampolines.
  ngtcp2_conn* conn() const { return conn_; }
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id,
                          std::span<const std::uint8_t> data);
  int on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t offset,
                                  std::uint64_t datalen);
  int on_stream_close(std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error);
  int on_stream_reset(std::int64_t stream_id, std::uint64_t app_error);
  int on_stream_stop_sending(std::int64_t stream_id, std::uint64_t app_error);
  int on_extend_max_local_streams_bidi();
  int on_extend_max_stream_data(std::int64_t stream_id);
  int on_recv_stateless_reset();
  void on_session_ticket();
  bool tls_kept() const { return tls_ != nullptr; }

 private:
  // connect()'s set-up, in order.
  Result<void> open_socket(const asio::ip::udp::endpoint& remote);
  Result<void> start_tls();
  Result<void> start_engine();
  asio::awaitable<Result<void>> open_stream(stream::Deadline& deadline);

  // The socket.
  void wait_socket_readable();
  void on_readable();
  void read_next(Timestamp now);
  void leave_reactor();
  void resume_reactor();
  void wait_writable(std::span<const std::uint8_t> unsent, std::size_t segment);
  void on_send_ready();

  // The engine.
  ngtcp2_path path();
  void handle_datagram(std::span<const std::uint8_t> pkt);
  void flush();
  enum class Written { all, socket_full, failed };
  Written write_packets(datagram::Batch& batch, Timestamp ts);
  void account_sent(ngtcp2_ssize datalen, std::uint32_t flags);
  void update_timer();
  void on_timer();
  void handle_expiry(Timestamp now);
  void deliver_rx(Timestamp now);
  bool defer_ack(Timestamp now);
  void after_io();
  SendQueue::Room room_now() const;
  bool readable() const;

  void try_finish_close();
  void send_connection_close(const ngtcp2_connection_close_error& ccerr);
  void close_now(std::uint64_t app_error, const std::string& reason);
  // Records the first terminal error, sends a close when `send_close` holds one, and stops
  // the socket and the timer.
  void terminate(Error e, const ngtcp2_connection_close_error* send_close = nullptr);
  void terminate_engine_error(int rv);
  void teardown();
  Error peer_close_error() const;
  Error tls_error() const;
  void wake_all();
  void release_tls();

  asio::awaitable<error_code> wait(asio::steady_timer& waker, stream::Deadline& deadline);

  asio::any_io_executor ex_;
  certs::TlsClientConfigPtr tls_config_;
  std::shared_ptr<TicketStore> tickets_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;        // follows ngtcp2_conn_get_expiry
  asio::steady_timer linger_;       // bounds the wait for acknowledgements on close
  asio::steady_timer read_waker_;   // cancelled to wake a waiting read
  asio::steady_timer write_waker_;  // ... a waiting write
  asio::steady_timer state_waker_;  // ... the dial

  EngineArena arena_;  // outlives conn_, which ~Session() deletes
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  // The socket's two ends, for ngtcp2 and as text.
  struct Ends {
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    std::string local_text;
    std::string remote_text;
  } ends_;

  std::int64_t stream_id_ = -1;
  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  bool can_open_stream_ = false;
  bool ticket_seen_ = false;  // the node's session ticket is kept
  bool arena_trimmed_ = false;

  ReceiveQueue rx_;
  AckDeferral acks_;
  SendQueue tx_;

  // The socket's descriptor stays ours while it is out of the reactor (socket_ then holds
  // nothing).
  int fd_ = -1;
  SocketPoller poller_;
  bool read_pending_ = false;  // a wait on the registered socket
  // Datagrams the socket would not take yet (of `blocked_segment_` bytes, the last maybe
  // shorter); flushing waits until they are out.
  std::vector<std::uint8_t> blocked_;
  std::size_t blocked_segment_ = 0;
  // The timer runs at most this late: it is moved only when the engine's expiry comes
  // earlier, and a wake-up before the expiry just sleeps again.
  Timestamp armed_at_ = kNever;

  bool stream_closed_ = false;
  bool stateless_reset_ = false;
  bool closing_ = false;
  bool torn_down_ = false;
  std::uint64_t close_code_ = 0;
  std::string close_reason_;
  std::optional<Error> error_;  // the first terminal error
};

}  // namespace zarvex::transport::quic
