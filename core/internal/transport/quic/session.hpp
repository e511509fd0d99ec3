// One QUIC client connection carrying one bidirectional stream: the ngtcp2 engine, its UDP
// socket and the one timer that follows the engine's expiry. Internal to the "quic"
// transport; everything here runs on the executor the connection was dialled on, which runs
// one handler at a time (a strand, or an io_context run by one thread).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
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

namespace zarvex::transport::quic {

// TLS session tickets the nodes issued, by node address, to resume on later dials: a resumed
// handshake is still authenticated (by the key of a handshake that verified the pinned
// certificate) but spares the node its certificate signature, the costliest step of a fresh
// connection. A ticket is used once; a few are kept per node for dials at the same time.
class TicketStore {
 public:
  std::vector<std::uint8_t> take(const std::string& node);
  void put(const std::string& node, std::vector<std::uint8_t> ticket);

 private:
  static constexpr std::size_t kPerNode = 8;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::vector<std::uint8_t>>> tickets_;
};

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
  // deadline, until it can take a useful amount.
  std::size_t write_room() const;
  asio::awaitable<Result<void>> wait_room(stream::Deadline& deadline);
  // The room of a session holding `held` written bytes, `unsent` of them not yet sent, while
  // the process's sessions hold `process_held`; and the room a waiting writer waits for.
  struct Room {
    std::size_t room;
    std::size_t wait_for;
  };
  static Room room_for(std::uint64_t unsent, std::size_t held, std::size_t process_held);
  // Queues the end of stream (FIN) after the data already written.
  Result<void> shutdown_write();
  // Ends the stream (FIN), lets the node acknowledge what is in flight for a short while,
  // then closes the connection with this application error. Pending reads and writes fail
  // at once with ErrorKind::closed.
  void close(std::uint64_t app_error, std::string reason);

  std::string local_addr() const { return local_text_; }
  std::string remote_addr() const { return remote_text_; }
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
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset;  // stream offset of bytes[0]
  };

  Result<void> setup(const asio::ip::udp::endpoint& remote);
  void wait_socket_readable();
  bool readable() const;
  void on_readable();
  void leave_reactor();
  void resume_reactor();
  void handle_datagram(std::span<const std::uint8_t> pkt);
  void flush();
  void wait_writable(std::span<const std::uint8_t> unsent, std::size_t segment);
  void on_send_ready();
  void update_timer();
  void on_timer();
  void deliver_rx(ngtcp2_tstamp now);
  bool defer_ack(ngtcp2_tstamp now);
  void wake_reader(ngtcp2_tstamp now);
  void after_io();
  std::size_t unsent(std::span<ngtcp2_vec> vecs) const;
  Room room_now() const;
  void account_sent(ngtcp2_ssize datalen, std::uint32_t flags);
  void release_tx();

  void try_finish_close();
  void send_connection_close(const ngtcp2_connection_close_error& ccerr);
  void close_now(std::uint64_t app_error, const std::string& reason);
  // Records the first terminal error, sends a close when `send_close` holds one, and stops
  // the socket and the timer.
  void terminate(Error e, const ngtcp2_connection_close_error* send_close = nullptr);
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
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  std::string local_text_;
  std::string remote_text_;

  std::int64_t stream_id_ = -1;
  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  bool can_open_stream_ = false;
  bool ticket_seen_ = false;  // the node's session ticket is kept
  bool arena_trimmed_ = false;

  // Received stream data not yet read, from rx_head_ on; bounded by the flow-control
  // window, which grows only as the application reads.
  std::vector<std::uint8_t> rx_;
  std::size_t rx_head_ = 0;
  bool rx_fin_ = false;
  std::optional<Error> rx_error_;  // the node reset its side
  // Bytes that arrived while the reader waits are handed over at once unless the stream is
  // streaming; then they are gathered until there is a relay buffer's worth or the hold time
  // has passed since the last hand-over: each hand-over costs a write to the local side,
  // which on loopback also runs the receiver's side of it.
  bool rx_held_ = false;
  ngtcp2_tstamp rx_woken_at_ = 0;
  std::size_t rx_handed_ = 0;  // bytes there at the last hand-over
  // Packets taken since the last flush, and when the acknowledgement left unsent for them is
  // due at the latest.
  std::size_t acks_owed_ = 0;
  ngtcp2_tstamp ack_due_ = UINT64_MAX;
  // The socket is out of the reactor (socket_ holds nothing) and read at poll_at_; whether
  // it stays out goes by the stream bytes since poll_mark_ (counted at poll_mark_at_).
  int fd_ = -1;
  bool polled_ = false;
  bool read_pending_ = false;  // a wait on the registered socket
  bool credit_owed_ = false;   // the reader took bytes since the last flush
  ngtcp2_tstamp poll_at_ = UINT64_MAX;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t poll_mark_ = 0;
  ngtcp2_tstamp poll_mark_at_ = 0;

  // Written data from the oldest unacknowledged byte on; ngtcp2 refers to it until acked.
  std::deque<Chunk> tx_;
  std::size_t tx_bytes_ = 0;    // the bytes tx_ holds, counted in the process's budget
  std::uint64_t tx_end_ = 0;    // stream offset after the last written byte
  std::uint64_t tx_sent_ = 0;   // bytes handed to ngtcp2
  std::uint64_t tx_acked_ = 0;  // bytes acknowledged by the node
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool fin_acked_ = false;
  bool fin_alone_ = false;  // the FIN went in a frame of its own (acked with length 0)
  std::optional<Error> tx_error_;  // the node asked us to stop sending

  // Datagrams the socket would not take yet (of `blocked_segment_` bytes, the last maybe
  // shorter); flushing waits until they are out.
  std::vector<std::uint8_t> blocked_;
  std::size_t blocked_segment_ = 0;
  // The timer runs at most this late: it is moved only when the engine's expiry comes
  // earlier, and a wake-up before the expiry just sleeps again.
  ngtcp2_tstamp armed_at_ = UINT64_MAX;
  bool stream_closed_ = false;
  bool stateless_reset_ = false;
  bool closing_ = false;
  bool torn_down_ = false;
  std::uint64_t close_code_ = 0;
  std::string close_reason_;
  std::optional<Error> error_;  // the first terminal error
};

}  // namespace zarvex::transport::quic
