#include "core/internal/client/socks5/handler.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <new>
#include <optional>
#include <typeinfo>
#include <vector>

#include "core/internal/client/socks5/address_codec.hpp"
#include "core/internal/client/socks5/udp_relay.hpp"
#include "core/internal/transport/frame.hpp"
#include "core/internal/transport/socket_connection.hpp"
#include "core/pkg/net/address.hpp"

// GCC 12 pairs the coroutine frames' class-specific operator delete with the wrong new in
// some frames and warns (GCC bug 109224); the frames are allocated and freed by Asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvex::socks5 {

namespace asio = boost::asio;
using transport::ConnectionPtr;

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

// A relay direction's buffers: the lease, or the held one where the source cannot tell
// readiness.
struct DirectionBuffers {
  BufferLease lease;
  std::unique_ptr<std::uint8_t[]> held;
  bool full = false;  // the last read filled its buffer
};

// The next bytes of a direction, in one of its buffers, which stays the direction's own until
// the next call; no more than `to` takes without waiting, so a leased buffer is not held
// through a write that waits for room.
asio::awaitable<Result<std::span<std::uint8_t>>> next_bytes(transport::Connection& from,
                                                           transport::Connection& to,
                                                           DirectionBuffers& b) {
  if (!from.can_read_now()) {
    if (!b.held) b.held = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
    std::span<std::uint8_t> buf(b.held.get(), kRelayBufferSize);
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
    auto buf = whole.first(std::min(whole.size(), room));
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

// Closes a connection when the exchange leaves its scope, on every path, and holds it among
// the live connections meanwhile.
class CloseOnExit {
 public:
  CloseOnExit(ConnectionPtr c, LiveConnections* live)
      : c_(std::move(c)), held_(live ? live->add(c_) : LiveConnections::Entry()) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { c_->close(); }

 private:
  ConnectionPtr c_;
  LiveConnections::Entry held_;
};

// Reads one message with exact reads of what the parser asks for, never past its end.
template <typename T, typename Parse>
asio::awaitable<Result<T>> read_message(transport::Connection& conn, std::vector<std::uint8_t>& buf,
                                        Parse parse) {
  buf.clear();
  for (;;) {
    auto r = parse(std::span<const std::uint8_t>(buf));
    if (!r) co_return fail(r.error());
    if (r->value) co_return std::move(*r->value);
    std::size_t have = buf.size();
    buf.resize(r->size);
    if (auto rr = co_await transport::read_exact(conn, std::span(buf).subspan(have)); !rr)
      co_return fail(rr.error());
  }
}

asio::awaitable<Result<std::size_t>> send_reply(transport::Connection& conn, std::uint8_t rep,
                                                const Request& r) {
  auto bytes = encode_reply(rep, r);
  co_return co_await conn.write(bytes);
}

struct DirectionEnd {
  int order = 0;  // 1 for the direction that ended first
  std::optional<Error> error;
};

// What the two directions of one relay share; both run on one strand.
struct Relay {
  explicit Relay(asio::any_io_executor ex) : idle(std::move(ex)) {}
  int ended = 0;
  asio::steady_timer idle;
  std::chrono::steady_clock::time_point last_from_target{};
  bool target_done = false;
};

// After the client's side ended: closes the target once it has been quiet for `idle`.
asio::awaitable<void> close_when_idle(std::shared_ptr<Relay> r, ConnectionPtr target,
                                      std::chrono::steady_clock::duration idle) {
  r->last_from_target = std::chrono::steady_clock::now();
  while (!r->target_done) {
    r->idle.expires_at(r->last_from_target + idle);
    co_await r->idle.async_wait(asio::as_tuple(asio::use_awaitable));
    if (r->target_done) break;
    if (std::chrono::steady_clock::now() >= r->last_from_target + idle) {
      target->close();
      break;
    }
  }
}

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
transport::SocketConnection* plain_socket(transport::Connection& c) {
  return typeid(c) == typeid(transport::SocketConnection)
             ? static_cast<transport::SocketConnection*>(&c)
             : nullptr;
}

Error errno_error() { return transport::error_from({errno, boost::system::system_category()}); }

// Between two bare sockets (a direct route) the bytes go through a pipe inside the kernel and
// never reach this process: a quarter less CPU per GB, and no relay buffer per connection. Ends with the source's end of stream, or a failure.
asio::awaitable<std::optional<Error>> splice_through(transport::SocketConnection& from,
                                                     transport::SocketConnection& to, Pipe& pipe,
                                                     Relay& relay, bool from_target) {
  constexpr std::size_t kChunk = 1 << 16;  // a pipe's default room
  auto in_fd = from.non_blocking_handle();
  auto out_fd = to.non_blocking_handle();
  if (!in_fd) co_return in_fd.error();
  if (!out_fd) co_return out_fd.error();
  const int in = *in_fd, out = *out_fd;
  for (;;) {
    ssize_t n = ::splice(in, nullptr, pipe.write, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return std::nullopt;
    if (n < 0) {
      if (errno != EAGAIN) co_return errno_error();
      if (auto w = co_await from.wait_readable(); !w) co_return w.error();
      continue;
    }
    if (from_target) relay.last_from_target = std::chrono::steady_clock::now();
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      ssize_t m = ::splice(pipe.read, nullptr, out, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<std::size_t>(m);
      } else if (m < 0 && errno == EAGAIN) {
        if (auto w = co_await to.wait_writable(); !w) co_return w.error();
      } else {
        co_return m == 0 ? Error("broken pipe") : errno_error();
      }
    }
  }
}

asio::awaitable<DirectionEnd> copy(ConnectionPtr from, ConnectionPtr to, bool pass_end,
                                   std::shared_ptr<Relay> relay, bool from_target) {
  DirectionBuffers buffers;
  std::optional<Error> error;
  auto* from_socket = plain_socket(*from);
  auto* to_socket = plain_socket(*to);
  std::optional<Pipe> pipe;
  if (from_socket && to_socket) pipe.emplace();
  if (pipe && pipe->read >= 0) {
    error = co_await splice_through(*from_socket, *to_socket, *pipe, *relay, from_target);
  } else for (;;) {  // also without a pipe (out of descriptors): the copy still works
    auto bytes = co_await next_bytes(*from, *to, buffers);
    if (!bytes) {
      if (!bytes.error().is(ErrorKind::eof)) error = bytes.error();
      break;
    }
    if (from_target) relay->last_from_target = std::chrono::steady_clock::now();
    // The buffer is this loop's own until the next read: a cipher may work in it.
    if (auto w = co_await to->write_in_place(*bytes); !w) {
      error = w.error();
      break;
    }
  }
  // A clean end too: an HTTP/1.0 response ends only when its reader sees the end of stream.
  if (pass_end) co_await to->close_write();
  if (from_target) {
    relay->target_done = true;
    relay->idle.cancel();
  }
  co_return DirectionEnd{++relay->ended, std::move(error)};
}

// The client-to-target direction; when the target cannot take the client's end, the relay
// then waits for the target to go quiet.
asio::awaitable<DirectionEnd> copy_up(ConnectionPtr client, ConnectionPtr target,
                                      bool target_takes_end, std::shared_ptr<Relay> relay,
                                      std::chrono::steady_clock::duration idle) {
  auto end = co_await copy(client, target, target_takes_end, relay, false);
  if (!target_takes_end) co_await close_when_idle(relay, target, idle);
  co_return end;
}

}  // namespace

asio::awaitable<Result<void>> forward(ConnectionPtr client, ConnectionPtr target,
                                      bool target_takes_end,
                                      std::chrono::steady_clock::duration idle_after_local_end) {
  using namespace asio::experimental::awaitable_operators;
  auto relay = std::make_shared<Relay>(co_await asio::this_coro::executor);
  auto [up, down] = co_await (copy_up(client, target, target_takes_end, relay,
                                      idle_after_local_end) &&
                              copy(target, client, true, relay, true));
  if (up.error && down.error) co_return fail(up.order < down.order ? *up.error : *down.error);
  co_return Result<void>{};
}

Handler::Handler(ConnectFn on_connect, RouteFn route, bool enable_udp)
    : on_connect_(std::move(on_connect)), route_(std::move(route)), enable_udp_(enable_udp) {}

asio::awaitable<Result<void>> Handler::handle(ConnectionPtr client) const {
  // One executor for the whole exchange: the client, the tunnel or target, the relay.
  co_return co_await asio::co_spawn(client->executor(), serve(client), asio::use_awaitable);
}

asio::awaitable<Result<void>> Handler::serve(ConnectionPtr client) const {
  CloseOnExit close_client(client, live_.get());
  std::vector<std::uint8_t> buf;

  auto greeting = co_await read_message<Greeting>(*client, buf, parse_greeting);
  if (!greeting) co_return fail(greeting.error().wrap("认证失败"));
  // After a refusal the exchange still reads a request: a client may send one anyway.
  auto choice =
      encode_method_choice(greeting->offers_no_auth ? kMethodNoAuth : kMethodNoAcceptable);
  if (auto w = co_await client->write(choice); !w) co_return fail(w.error().wrap("认证失败"));

  auto read = co_await read_message<Request>(*client, buf, parse_request);
  if (!read) co_return fail(read.error().wrap("请求处理失败"));
  Request request = std::move(*read);
  if (auto ok = check_target(request); !ok) {
    co_await send_reply(*client, kRepGeneralFailure, request);
    co_return fail(ok.error().wrap("请求处理失败"));
  }
  reverse_fake_address(request);

  if (request.command == kCmdUDPAssociate) {
    if (!enable_udp_) {
      co_await send_reply(*client, kRepGeneralFailure, request);
      co_return fail("UDP 功能未启用", ErrorKind::refused);
    }
    co_return co_await handle_udp_associate(client, request);
  }

  if (route_) {
    auto action = co_await route_(request.address);
    if (action == routing::Action::block) {
      co_await send_reply(*client, kRepGeneralFailure, request);
      co_return fail(fmt::format("连接被阻断: {}", request.address), ErrorKind::refused);
    }
    if (action == routing::Action::direct) co_return co_await handle_direct_connection(client, request);
  }

  auto tunnel = co_await on_connect_(request);
  if (!tunnel) {
    co_await send_reply(*client, kRepGeneralFailure, request);
    co_return fail(tunnel.error().wrap("连接目标失败"));
  }
  CloseOnExit close_tunnel(*tunnel, live_.get());
  if (auto w = co_await send_reply(*client, kRepSucceeded, request); !w)
    co_return fail(w.error().wrap("发送响应失败"));
  // The node protocol has no half-close: the client's end is not passed to the tunnel.
  co_return co_await forward(client, *tunnel, false);
}

void Handler::reverse_fake_address(Request& r) const {
  if (!fake_dns_ || (r.address_type != kAtypIPv4 && r.address_type != kAtypIPv6)) return;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(r.address, ec);
  if (ec || !fake_dns_->is_fake_ip(addr)) return;
  // A fake address whose mapping is gone goes on as an address.
  if (auto name = fake_dns_->get_domain(addr)) {
    r.address = std::move(*name);
    r.address_type = kAtypDomain;
  }
}

asio::awaitable<Result<void>> Handler::handle_direct_connection(ConnectionPtr client,
                                                                const Request& r) const {
  // No time-out of its own: the system's connect time-out applies.
  auto socket = co_await transport::dial_tcp(
      client->executor(), net::join_host_port(r.address, r.port), transport::TimePoint{});
  if (!socket) {
    co_await send_reply(*client, kRepGeneralFailure, r);
    co_return fail(socket.error().wrap("直连目标失败"));
  }
  auto target = std::make_shared<transport::SocketConnection>(std::move(*socket));
  CloseOnExit close_target(target, live_.get());
  if (auto w = co_await send_reply(*client, kRepSucceeded, r); !w)
    co_return fail(w.error().wrap("发送响应失败"));
  co_return co_await forward(client, target, true);
}

asio::awaitable<Result<void>> Handler::handle_udp_associate(ConnectionPtr client,
                                                            const Request& r) const {
  auto tunnel = co_await on_connect_(r);
  if (!tunnel) {
    co_await send_reply(*client, kRepGeneralFailure, r);
    co_return fail(tunnel.error().wrap("连接服务器失败"));
  }
  // Also when the relay fails to start: the tunnel must not outlive the exchange.
  CloseOnExit close_tunnel(*tunnel, live_.get());

  // Datagrams only from the control connection's address, and from the address and port the
  // request named.
  UDPRelay::Association association;
  boost::system::error_code ec;
  if (auto peer = net::split_host_port(client->remote_addr()))
    association.client = asio::ip::make_address(peer->host, ec);
  association.requested_address = asio::ip::make_address(r.address, ec);
  association.requested_port = r.port;
  auto relay = std::make_shared<UDPRelay>(*tunnel, std::move(association));
  if (fake_dns_) relay->set_fake_dns(fake_dns_);
  auto local = relay->start("127.0.0.1:0");
  if (!local) {
    co_await send_reply(*client, kRepGeneralFailure, r);
    co_return fail(local.error().wrap("启动 UDP 中继失败"));
  }
  struct CloseRelay {
    std::shared_ptr<UDPRelay> relay;
    ~CloseRelay() { relay->close(); }
  } close_relay{relay};

  auto reply = encode_udp_reply(local->address().to_string(), local->port());
  if (auto w = co_await client->write(reply); !w)
    co_return fail(w.error().wrap("发送 UDP 响应失败"));

  // The association lives as long as its control connection; what arrives on it is dropped.
  std::array<std::uint8_t, 512> sink;
  while (co_await client->read(sink)) {
  }
  co_return Result<void>{};
}

}  // namespace zarvex::socks5
