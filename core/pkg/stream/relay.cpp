#include "core/pkg/stream/relay.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

#include "core/pkg/stream/socket_connection.hpp"

// GCC 12 pairs the coroutine frames' class-specific operator delete with the wrong new in
// some frames and warns (GCC bug 109224); the frames are allocated and freed by Asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvex::stream {

namespace {

// A relay direction reads into a small buffer; one whose last read filled it (a stream in
// full flow) reads into a large one while the process holds fewer than kLargeBuffersMax of
// them, so a few busy streams make fewer, larger reads and writes while 1000 busy tunnels
// still hold at most kLargeBuffersMax large buffers between them. Measured at 8 streams over
// tcp, 256 KiB cut zarvex-client's CPU per GB by a sixth; 128 KiB by less.
constexpr std::size_t kRelayBufferSize = 32768;
constexpr std::size_t kLargeRelayBufferSize = 256 * 1024;
constexpr int kLargeBuffersMax = 16;
// Idle buffers a thread keeps for its next bursts.
constexpr std::size_t kIdleBuffersPerThread = 16;
constexpr std::size_t kIdleLargeBuffersPerThread = 1;

// Large buffers that exist (in use or idle in a thread), across the process.
std::atomic<int> large_buffers{0};

// Large buffers are mapped directly: freeing one from malloc would raise glibc's mmap
// threshold for the whole process, and the other allocations of that size would then stay
// in its heaps (1000 ws tunnels held 3-10 MiB more at their peak).
struct FreeBuffer {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const {
    if (size > kRelayBufferSize) {
      ::munmap(p, size);
    } else {
      delete[] p;
    }
  }
};
using Buffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

Buffer new_buffer(std::size_t size) {
  if (size <= kRelayBufferSize) return Buffer(new std::uint8_t[size], FreeBuffer{size});
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return Buffer(static_cast<std::uint8_t*>(p), FreeBuffer{size});
}

// A relay direction's buffer while bytes are in flight. Where the source can tell readiness
// the buffer goes back to the thread's idle ones whenever the source has nothing, so an idle
// connection holds none and the buffers touched are those of the thread's live bursts.
class BufferLease {
 public:
  BufferLease() = default;
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease() { give_back(); }

  // A large buffer when asked for and one is to be had, else a small one; a large buffer
  // already held is kept.
  std::span<std::uint8_t> take(bool large) {
    if (buf_ && large && size_ != kLargeRelayBufferSize) give_back();
    if (!buf_) {
      if (large) take_large();
      if (!buf_) take_from(idle_small(), kRelayBufferSize);
    }
    return {buf_.get(), size_};
  }
  void give_back() {
    if (!buf_) return;
    if (size_ == kLargeRelayBufferSize) {
      if (idle_large().size() < kIdleLargeBuffersPerThread) {
        idle_large().push_back(std::move(buf_));
      } else {
        large_buffers.fetch_sub(1, std::memory_order_relaxed);
      }
    } else if (idle_small().size() < kIdleBuffersPerThread) {
      idle_small().push_back(std::move(buf_));
    }
    buf_.reset();
  }

 private:
  static std::vector<Buffer>& idle_small() {
    thread_local std::vector<Buffer> idle;
    return idle;
  }
  // Freed with their thread: the count goes down with them.
  struct IdleLarge {
    std::vector<Buffer> buffers;
    ~IdleLarge() { large_buffers.fetch_sub(static_cast<int>(buffers.size())); }
  };
  static std::vector<Buffer>& idle_large() {
    thread_local IdleLarge idle;
    return idle.buffers;
  }
  void take_from(std::vector<Buffer>& idle, std::size_t size) {
    size_ = size;
    if (idle.empty()) {
      buf_ = new_buffer(size);
    } else {
      buf_ = std::move(idle.back());
      idle.pop_back();
    }
  }
  void take_large() {
    auto& idle = idle_large();
    if (idle.empty()) {
      if (large_buffers.fetch_add(1, std::memory_order_relaxed) >= kLargeBuffersMax) {
        large_buffers.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
    }
    take_from(idle, kLargeRelayBufferSize);
  }
  Buffer buf_;
  std::size_t size_ = 0;
};

// A direction's buffers: the lease, or the held one where the source cannot tell readiness.
struct DirectionBuffers {
  BufferLease lease;
  std::unique_ptr<std::uint8_t[]> held;
  bool full = false;  // the last read filled its buffer
};

// The next bytes of a direction, at most `most` of them, in one of its buffers, which stays
// the direction's own until the next call; no more than `to` takes without waiting, so a
// leased buffer is not held through a write that waits for room.
asio::awaitable<Result<std::span<std::uint8_t>>> next_bytes(Connection& from, Connection& to,
                                                            DirectionBuffers& b,
                                                            std::uint64_t most) {
  if (!from.can_read_now()) {
    if (!b.held) b.held = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
    std::span<std::uint8_t> buf(b.held.get(), std::min<std::uint64_t>(kRelayBufferSize, most));
    auto n = co_await from.read(buf);
    if (!n) co_return fail(n.error());
    co_return buf.first(*n);
  }
  for (;;) {
    const std::size_t room = to.write_room();
    if (room == 0) {
      b.lease.give_back();
      if (auto w = co_await to.wait_write_room(); !w) co_return fail(w.error());
      continue;
    }
    auto whole = b.lease.take(b.full);
    auto buf = whole.first(std::min<std::uint64_t>({whole.size(), room, most}));
    auto n = from.read_now(buf);
    if (!n) co_return fail(n.error());
    if (*n > 0) {
      // A read cut short by the room says nothing of the flow, and where the far side counts
      // its room (a datagram transport) a large buffer would only be memory. A polled quic
      // source hands over ~250 KB at a time, so the direction from it may go large.
      b.full = *n == whole.size() && room == SIZE_MAX;
      co_return buf.first(*n);
    }
    b.lease.give_back();  // nothing there: wait without a buffer
    if (auto w = co_await from.wait_readable(); !w) co_return fail(w.error());
  }
}

// What a direction does each time bytes move.
struct Progress {
  Clock::time_point* last_moved = nullptr;  // set to the time, when given
  Clock::duration idle{};                   // puts both connections' deadlines ahead, when set

  void note(Connection& from, Connection& to) const {
    if (!last_moved && idle == Clock::duration{}) return;
    const auto now = Clock::now();
    if (last_moved) *last_moved = now;
    if (idle != Clock::duration{}) {
      from.set_deadline(now + idle);
      to.set_deadline(now + idle);
    }
  }
};

// A pipe for splice(), closed with its direction.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Only a bare socket: a transport built on one (tcp, h2c) frames, times or throttles its bytes.
SocketConnection* plain_socket(Connection& c) {
  return typeid(c) == typeid(SocketConnection) ? static_cast<SocketConnection*>(&c) : nullptr;
}

Error errno_error() {
  return error_from({errno, boost::system::system_category()});
}

// Between two bare sockets (a direct route, the local proxy's tunnels): a quarter less CPU per
// GB than copying, and no buffer per connection.
asio::awaitable<Passed> splice_through(SocketConnection& from, SocketConnection& to, Pipe& pipe,
                                       std::uint64_t n, const Progress& progress) {
  constexpr std::size_t kChunk = 1 << 16;  // a pipe's default room
  Passed out;
  auto in_fd = from.non_blocking_handle();
  auto out_fd = to.non_blocking_handle();
  if (!in_fd || !out_fd) {
    out.error = in_fd ? out_fd.error() : in_fd.error();
    out.in_write = static_cast<bool>(in_fd);
    co_return out;
  }
  const int in = *in_fd, out_socket = *out_fd;
  while (out.moved < n) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - out.moved));
    ssize_t got =
        ::splice(in, nullptr, pipe.write, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) {
      out.error = eof_error();
      break;
    }
    if (got < 0) {
      if (errno != EAGAIN) {
        out.error = errno_error();
        break;
      }
      if (auto w = co_await from.wait_readable(); !w) {
        out.error = w.error();
        break;
      }
      continue;
    }
    progress.note(from, to);
    for (auto left = static_cast<std::size_t>(got); left > 0;) {
      ssize_t m = ::splice(pipe.read, nullptr, out_socket, nullptr, left,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<std::size_t>(m);
        out.moved += static_cast<std::uint64_t>(m);
      } else if (m < 0 && errno == EAGAIN) {
        if (auto w = co_await to.wait_writable(); !w) {
          out.error = w.error();
          out.in_write = true;
          co_return out;
        }
      } else {
        out.error = m == 0 ? Error("broken pipe") : errno_error();
        out.in_write = true;
        co_return out;
      }
    }
  }
  co_return out;
}

// What the two directions of one relay share; both run on one executor.
struct Relay {
  explicit Relay(asio::any_io_executor ex) : idle(std::move(ex)) {}
  int ended = 0;
  asio::steady_timer idle;
  Clock::time_point last_from_target{};
  bool target_done = false;
};

// What a relay direction does at its end; a pass does none of it.
struct Ending {
  Relay* relay = nullptr;
  bool pass_end = false;     // shut the destination's sending side down
  bool from_target = false;  // the target's direction: the relay learns that it ended
  int* order = nullptr;      // set to 1 for the direction that ended first
};

// One direction's bytes, `n` of them or to the source's end. Between bare sockets a stream in
// full flow goes on through a pipe inside the kernel; short exchanges are copied, which spares
// them the pipe's set-up (three system calls, two descriptors). A relay's directions run in
// here to their end, with no frame of their own around it: 1000 tunnels hold 2000 of them.
asio::awaitable<Passed> move_bytes(Connection& from, Connection& to, std::uint64_t n,
                                   Progress progress, Ending ending = {}) {
  auto* from_socket = plain_socket(from);
  auto* to_socket = plain_socket(to);
  Passed out;
  DirectionBuffers buffers;
  while (out.moved < n) {
    if (buffers.full && from_socket && to_socket) {
      // Without a pipe (out of descriptors) the copy goes on.
      if (Pipe pipe; pipe.read >= 0) {
        buffers.lease.give_back();
        const auto before = out.moved;
        out = co_await splice_through(*from_socket, *to_socket, pipe, n - before, progress);
        out.moved += before;
        break;
      }
    }
    auto bytes = co_await next_bytes(from, to, buffers, n - out.moved);
    if (!bytes) {
      out.error = bytes.error();
      break;
    }
    progress.note(from, to);
    // The buffer is this loop's own until the next read: a cipher may work in it.
    if (auto w = co_await to.write_in_place(*bytes); !w) {
      out.error = w.error();
      out.in_write = true;
      break;
    }
    out.moved += bytes->size();
  }
  if (ending.relay) {
    // A clean end too: an HTTP/1.0 response ends only when its reader sees the end of stream.
    if (ending.pass_end) co_await to.close_write();
    if (ending.from_target) {
      ending.relay->target_done = true;
      ending.relay->idle.cancel();
    }
    *ending.order = ++ending.relay->ended;
  }
  co_return out;
}

// After the client's side ended: closes the target once it has been quiet for `idle`.
asio::awaitable<void> close_when_idle(Relay& r, Connection& target, Clock::duration idle) {
  r.last_from_target = Clock::now();
  while (!r.target_done) {
    r.idle.expires_at(r.last_from_target + idle);
    co_await r.idle.async_wait(asio::as_tuple(asio::use_awaitable));
    if (r.target_done) break;
    if (Clock::now() >= r.last_from_target + idle) {
      target.close();
      break;
    }
  }
}

// The client-to-target direction; when the target cannot take the client's end, the relay
// then waits for the target to go quiet.
asio::awaitable<Passed> copy_up(Connection& client, Connection& target, Relay& relay,
                                RelayOptions options, int& order) {
  auto end = co_await move_bytes(client, target, kToEnd, Progress{nullptr, options.idle_limit},
                                 Ending{&relay, options.target_takes_end, false, &order});
  if (!options.target_takes_end) {
    co_await close_when_idle(relay, target, options.idle_after_client_end);
  }
  co_return end;
}

// A direction that failed; the end of its source is none.
bool failed(const Passed& p) { return p.error && !p.error->is(ErrorKind::eof); }

}  // namespace

asio::awaitable<Result<void>> relay(ConnectionPtr client, ConnectionPtr target,
                                    RelayOptions options) {
  using namespace asio::experimental::awaitable_operators;
  if (options.idle_limit != Clock::duration{}) {
    const auto until = Clock::now() + options.idle_limit;
    client->set_deadline(until);
    target->set_deadline(until);
  }
  // This frame holds both connections and the shared state until both directions have ended.
  Relay shared(co_await asio::this_coro::executor);
  int up_order = 0, down_order = 0;
  auto [up, down] = co_await (
      copy_up(*client, *target, shared, options, up_order) &&
      move_bytes(*target, *client, kToEnd, Progress{&shared.last_from_target, options.idle_limit},
                 Ending{&shared, true, true, &down_order}));
  if (options.report) *options.report = {up, down, down_order < up_order};
  if (failed(up) && failed(down)) co_return fail(up_order < down_order ? *up.error : *down.error);
  co_return Result<void>{};
}

asio::awaitable<Passed> pass(Connection& from, Connection& to, std::uint64_t n,
                             Clock::duration idle) {
  auto passed = co_await move_bytes(from, to, n, Progress{nullptr, idle});
  if (n == kToEnd && passed.error && passed.error->is(ErrorKind::eof)) passed.error.reset();
  co_return passed;
}

}  // namespace zarvex::stream
