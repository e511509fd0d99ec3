/*
 * Puts a XOR key stream on both directions of an inner connection. Reads decipher in the caller's
 * buffer once the inner read has returned, while the two write paths cipher first and then hand
 * the bytes on. Both writes are bracketed by begin_write() and end_write(), which admit one write
 * at a time and let close() run beside it without taking the buffer away. Apart from read_now(),
 * each path waits for its throttle before moving bytes and charges it afterwards with the count
 * the inner connection reported.
 */
#include "core/internal/crypto/cipher_conn.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace zarvex::crypto {

namespace {
Error closed_error() {
  return Error("use of closed network connection", ErrorKind::closed);
}
}  // namespace

CipherConn::CipherConn(stream::ConnectionPtr conn, const Cipher& cipher,
                       throttle::ThrottlePtr read_throttle, throttle::ThrottlePtr write_throttle)
    : conn_(std::move(conn)),
      read_cipher_(cipher.clone()),
      write_cipher_(cipher.clone()),
      read_throttle_(std::move(read_throttle)),
      write_throttle_(std::move(write_throttle)) {}

CipherConn::~CipherConn() {
  std::lock_guard lock(write_mu_);
  release_buffer_locked();
}

void CipherConn::release_buffer_locked() {
  // The move leaves write_buf_ null, so close(), end_write() and the destructor can each call this
  // and the buffer goes back once.
  if (write_buf_) BufferPool::instance().put(std::move(write_buf_));
}

asio::awaitable<Result<std::size_t>> CipherConn::read(std::span<std::uint8_t> buf) {
  if (read_throttle_) co_await read_throttle_->wait_if_needed();
  auto r = co_await conn_->read(buf);
  if (r && *r > 0) {
    read_cipher_.xor_in_place(buf.first(*r));
    throttle::consume(read_throttle_, *r);
  }
  co_return r;
}

Result<std::size_t> CipherConn::read_now(std::span<std::uint8_t> buf) {
  auto r = conn_->read_now(buf);
  // Nothing is charged here: can_read_now() is false on a connection with a read throttle, so such
  // a connection reads through read().
  if (r && *r > 0) read_cipher_.xor_in_place(buf.first(*r));
  return r;
}

Result<void> CipherConn::begin_write() {
  std::lock_guard lock(write_mu_);
  if (closed_) return fail(closed_error());
  if (writing_) return fail("ciphered connection: concurrent write", ErrorKind::invalid);
  writing_ = true;
  return {};
}

void CipherConn::end_write() {
  std::lock_guard lock(write_mu_);
  writing_ = false;
  if (closed_) release_buffer_locked();
}

asio::awaitable<Result<std::size_t>> CipherConn::write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  if (write_throttle_) co_await write_throttle_->wait_if_needed();
  // Comes after the throttle wait, so a close() during that wait is noticed, and before any
  // ciphering, so a refused write leaves the stream position where it was.
  if (auto b = begin_write(); !b) co_return fail(b.error());
  if (!write_buf_) write_buf_ = BufferPool::instance().get();
  std::uint8_t* wb = write_buf_.get();

  std::size_t total = 0;
  std::optional<Error> failure;
  while (total < buf.size()) {
    // A write of 40000 bytes goes out as 32768 and then 7232.
    const std::size_t chunk = std::min(buf.size() - total, kWriteBufferSize);
    std::memcpy(wb, buf.data() + total, chunk);
    write_cipher_.xor_in_place({wb, chunk});
    auto r = co_await conn_->write_in_place({wb, chunk});
    if (!r) {
      failure = r.error();
      break;
    }
    total += std::min(*r, chunk);
    if (*r != chunk) {  // the stream's position already moved past the unsent bytes
      failure = Error("short write", ErrorKind::other);
      break;
    }
  }

  end_write();
  if (total > 0) throttle::consume(write_throttle_, total);
  if (failure) co_return fail(std::move(*failure));
  co_return total;
}

asio::awaitable<Result<std::size_t>> CipherConn::write_in_place(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  if (write_throttle_) co_await write_throttle_->wait_if_needed();
  if (auto b = begin_write(); !b) co_return fail(b.error());
  write_cipher_.xor_in_place(buf);
  auto r = co_await conn_->write_in_place(buf);
  end_write();
  std::size_t sent = r ? std::min(*r, buf.size()) : 0;
  if (sent > 0) throttle::consume(write_throttle_, sent);
  if (!r) co_return fail(r.error());
  if (sent != buf.size()) co_return fail("short write", ErrorKind::other);
  co_return sent;
}

void CipherConn::close() {
  {
    std::lock_guard lock(write_mu_);
    if (!closed_) {
      closed_ = true;
      // A write in flight still has the inner connection reading from the buffer; end_write()
      // returns it then.
      if (!writing_) release_buffer_locked();
    }
  }
  conn_->close();
}

}  // namespace zarvex::crypto
