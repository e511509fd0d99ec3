// A node connection after the handshake: every byte read is deciphered and every byte written
// ciphered, each direction with its own key-stream position from 0, and both directions
// charged to the tunnel client's shared throttles.
#pragma once

#include <memory>
#include <mutex>

#include "core/internal/crypto/buffer_pool.hpp"
#include "core/internal/crypto/cipher.hpp"
#include "core/internal/throttle/deferred_throttle.hpp"
#include "core/pkg/stream/connection.hpp"

namespace zarvex::crypto {

namespace asio = boost::asio;
using stream::TimePoint;

class CipherConn : public stream::Connection {
 public:
  // Both directions start from clones of `cipher` at position 0. A null throttle means no
  // limit in that direction.
  CipherConn(stream::ConnectionPtr conn, const Cipher& cipher,
             throttle::ThrottlePtr read_throttle, throttle::ThrottlePtr write_throttle);
  ~CipherConn() override;

  // One read of the inner connection, deciphered in place; its failure is passed on as is.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  // Ciphers a copy in chunks of the connection's buffer, taken from the pool at its first
  // write; the caller's bytes are never changed. Fails with ErrorKind::closed after close(),
  // and with ErrorKind::invalid when another write is still in flight (one write at a time,
  // as on every Connection).
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  // Ciphers the caller's bytes in place and writes them: no copy, no buffer.
  asio::awaitable<Result<std::size_t>> write_in_place(std::span<std::uint8_t> buf) override;
  // Readiness as the inner connection's; a throttled connection reads only through read(),
  // which may have to wait for the limit.
  bool can_read_now() const override { return !read_throttle_ && conn_->can_read_now(); }
  Result<std::size_t> read_now(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<void>> wait_readable() override { return conn_->wait_readable(); }
  // The cipher keeps sizes: the inner connection's room is this one's.
  std::size_t write_room() const override { return conn_->write_room(); }
  asio::awaitable<Result<void>> wait_write_room() override { return conn_->wait_write_room(); }
  asio::awaitable<Result<void>> close_write() override { return conn_->close_write(); }
  // Idempotent. A write buffer goes back to the pool now, or when a write still holding it
  // ends.
  void close() override;

  std::string local_addr() const override { return conn_->local_addr(); }
  std::string remote_addr() const override { return conn_->remote_addr(); }
  Result<void> set_deadline(TimePoint t) override { return conn_->set_deadline(t); }
  Result<void> set_read_deadline(TimePoint t) override { return conn_->set_read_deadline(t); }
  Result<void> set_write_deadline(TimePoint t) override { return conn_->set_write_deadline(t); }
  asio::any_io_executor executor() const override { return conn_->executor(); }

  const Cipher& read_cipher() const { return read_cipher_; }
  const Cipher& write_cipher() const { return write_cipher_; }
  const stream::ConnectionPtr& inner() const { return conn_; }

 private:
  // Marks the one write under way; fails when closed or when another write is under way.
  Result<void> begin_write();
  void end_write();
  void release_buffer_locked();

  stream::ConnectionPtr conn_;
  Cipher read_cipher_;
  Cipher write_cipher_;
  throttle::ThrottlePtr read_throttle_;
  throttle::ThrottlePtr write_throttle_;

  // Guards the buffer's hand-over between a write and close(), which may run on another
  // thread; never held across an await.
  std::mutex write_mu_;
  BufferPool::Buffer write_buf_;  // none until the first write() that copies
  bool writing_ = false;
  bool closed_ = false;
};

// What the tunnel client calls after the handshake.
inline std::shared_ptr<CipherConn> make_cipher_conn(stream::ConnectionPtr conn,
                                                    const Cipher& cipher,
                                                    const throttle::Throttles& throttles) {
  return std::make_shared<CipherConn>(std::move(conn), cipher, throttles.download,
                                      throttles.upload);
}

}  // namespace zarvex::crypto
