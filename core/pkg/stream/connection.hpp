// The stream every transport hands to the tunnel client, and every relay uses.
//
// Threading: a connection belongs to one executor (executor()): an I/O thread's own context,
// or a strand. read, write and the deadline setters are called from it; one read and one
// write may be in flight at the same time. close() may be called from any thread: it hops
// to the executor.
//
// Deadlines behave like Go's: a deadline in the past fails the next operation at once with
// ErrorKind::timeout, and moving a deadline also affects an operation already waiting.
// A zero time_point means no deadline. A transport may time each read and write itself (its
// header says so): the operation's own time-out then replaces a deadline set before it
// starts, while one set as it waits still reaches it. After a read timed out the stream goes
// on, unless the transport's header says its reads end there.
// core/testing/connection_contract.hpp holds every transport to this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/pkg/result/result.hpp"

namespace zarvex::stream {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  // Reads what has arrived, at least one byte. End of stream is ErrorKind::eof, never 0.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // Writes the whole buffer; returns its length.
  virtual asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) = 0;
  // As write(), for a caller done with the bytes (a relay's buffer): a layer may change them
  // on the way, as the cipher does, working in place instead of in a copy.
  virtual asio::awaitable<Result<std::size_t>> write_in_place(std::span<std::uint8_t> buf) {
    return write(buf);
  }
  // Readiness, for a relay that holds a buffer only while bytes are in flight. Where
  // can_read_now() says so, read_now() takes what has arrived without waiting (0: nothing
  // yet; the end of the stream and failures as read() gives them), and wait_readable() waits,
  // under the read deadline, until read_now() would find something. Elsewhere read() serves.
  virtual bool can_read_now() const { return false; }
  virtual Result<std::size_t> read_now(std::span<std::uint8_t>) {
    return fail("read without waiting: not supported", ErrorKind::invalid);
  }
  virtual asio::awaitable<Result<void>> wait_readable() { co_return Result<void>{}; }
  // Room a write takes without waiting, where the connection holds what it sends in memory
  // of its own (KCP, QUIC): a relay reads no more than that, so bytes wait in the source's
  // socket rather than in its buffer. wait_write_room() waits, under the write deadline (set
  // afresh as a write sets it), until there is some. Elsewhere unbounded.
  virtual std::size_t write_room() const { return SIZE_MAX; }
  virtual asio::awaitable<Result<void>> wait_write_room() { co_return Result<void>{}; }
  // Sends a clean end of stream where the transport has one (TCP shutdown, QUIC FIN).
  // The default does nothing.
  virtual asio::awaitable<Result<void>> close_write() { co_return Result<void>{}; }
  // Idempotent; cuts short pending operations, which then fail with ErrorKind::closed.
  virtual void close() = 0;

  virtual std::string local_addr() const = 0;
  virtual std::string remote_addr() const = 0;

  virtual Result<void> set_deadline(TimePoint t) = 0;
  virtual Result<void> set_read_deadline(TimePoint t) = 0;
  virtual Result<void> set_write_deadline(TimePoint t) = 0;

  virtual asio::any_io_executor executor() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Reads until the buffer is full: messages and frames may arrive in any number of pieces.
asio::awaitable<Result<void>> read_exact(Connection& conn, std::span<std::uint8_t> buf);

}  // namespace zarvex::stream
