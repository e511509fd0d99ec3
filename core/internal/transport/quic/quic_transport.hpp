// The "quic" node transport: one QUIC connection with one bidirectional stream per tunnel,
// under TLS 1.3 that trusts only the pinned certificate (core/internal/certs).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/internal/certs/tls_config.hpp"
#include "core/internal/transport/transport.hpp"
#include "core/pkg/stream/deadline.hpp"
#include "core/internal/transport/transport.hpp"

namespace zarvex::transport::quic {

class Session;
class TicketStore;

class QuicTransport : public Transport {
 public:
  // Trusts the certificate and server name this build pins.
  explicit QuicTransport(std::string path);
  // Trusts another pin (tests, tools).
  QuicTransport(std::string path, certs::PinnedCertificate pinned);

  // Errors: "failed to get TLS config: ...", "failed to dial QUIC: ..." (resolution,
  // handshake, certificate, deadline), "failed to open stream: ...".
  asio::awaitable<Result<ConnectionPtr>> dial(std::string address, TimePoint deadline) override;
  Protocol protocol() const override { return "quic"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<certs::PinnedCertificate> pinned_;
  std::shared_ptr<TicketStore> tickets_;

  Result<certs::TlsClientConfigPtr> tls_config();
  std::mutex tls_mu_;
  certs::TlsClientConfigPtr tls_;
};

// The transport the tunnel client registers; the tunnel client gives "/api/v1/rpc".
TransportPtr make_quic_transport(std::string path);

// One tunnel's stream. Each read allows at most 300 s and each write 30 s, or less when the
// caller's own deadline comes first. close() ends the stream (FIN), then closes the
// connection with application error 0 and "connection closed".
class QuicConnection : public Connection {
 public:
  QuicConnection(std::shared_ptr<Session> session, std::string path);
  ~QuicConnection() override;

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  // The relay takes a buffer only once bytes are there.
  bool can_read_now() const override { return true; }
  Result<std::size_t> read_now(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<void>> wait_readable() override;
  std::size_t write_room() const override;
  asio::awaitable<Result<void>> wait_write_room() override;
  asio::awaitable<Result<void>> close_write() override;
  void close() override;

  std::string local_addr() const override;
  std::string remote_addr() const override;

  Result<void> set_deadline(TimePoint t) override;
  Result<void> set_read_deadline(TimePoint t) override;
  Result<void> set_write_deadline(TimePoint t) override;

  asio::any_io_executor executor() const override;
  // Copied from the transport; carried along, never sent.
  const std::string& path() const { return path_; }

 private:
  template <typename F>
  void run_on_executor(F f);

  std::shared_ptr<Session> session_;
  std::string path_;
  stream::Deadline read_deadline_;
  stream::Deadline write_deadline_;
  // The caller's deadlines, and the per-operation bounds of the latest read and write; the
  // earlier of the two applies.
  TimePoint read_set_{}, write_set_{};
  TimePoint read_bound_{}, write_bound_{};
  std::atomic<bool> closed_{false};
};

}  // namespace zarvex::transport::quic
