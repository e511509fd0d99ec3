#include "core/internal/transport/kcp/session.hpp"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/pkg/stream/deadline.hpp"
#include "core/internal/transport/kcp/engine.hpp"
#include "core/internal/transport/kcp/fec.hpp"
#include "core/pkg/stream/socket_connection.hpp"
#include "core/internal/transport/datagram.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::transport::kcp {

namespace {

using udp = asio::ip::udp;

constexpr std::size_t kFecOverhead = kFecDataHeaderSize;
// Datagrams taken per wake-up before timers and the other direction get a turn.
constexpr std::size_t kDatagramsPerWake = 64;
// Segments written and not yet acknowledged are held in memory, up to a whole window (about
// 1.3 MB) a tunnel: one stream needs all of it for its pace, a thousand tunnels at once would
// hold a gigabyte. Beyond a few segments of its own, a tunnel takes more only while the
// process's total is under the budget, which one stream's full window fits.
constexpr std::size_t kAlwaysQueued = 2;
constexpr std::size_t kQueuedBudget = 4096;
std::atomic<std::size_t> queued_total{0};

Error closed_error() { return Error("use of closed network connection", ErrorKind::closed); }

std::string endpoint_text(const udp::endpoint& ep) {
  return net::join_host_port(ep.address().to_string(), ep.port());
}

// All state of one conversation, on the executor of its socket, which runs one handler at a
// time. The loops hold it alive until close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(udp::socket socket, udp::endpoint remote, std::uint32_t conv, const KCPOptions& o)
      : ex_(socket.get_executor()),
        socket_(std::move(socket)),
        remote_(std::move(remote)),
        options_(o),
        engine_(conv, [this](std::span<const std::uint8_t> d) { on_output(d); }),
        encoder_(o.data_shards, o.parity_shards),
        decoder_(o.data_shards, o.parity_shards),
        update_timer_(ex_),
        read_wake_(ex_),
        write_wake_(ex_),
        read_deadline_(ex_),
        write_deadline_(ex_),
        epoch_(Clock::now()) {
    engine_.set_window(o.send_window, o.receive_window);
    engine_.set_nodelay(o.nodelay, o.interval_ms, o.fast_resend, o.no_congestion);
    engine_.set_stream(o.stream);
    engine_.set_dead_link(o.dead_link);
    boost::system::error_code ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_text_ = endpoint_text(l);
    remote_text_ = endpoint_text(remote_);
  }

  ~Session() { account_queued(0); }

  Result<void> init() {
    const bool fec = options_.data_shards > 0 && options_.parity_shards > 0;
    if (!fec || options_.data_shards + options_.parity_shards > kMaxShards)
      return fail("kcp: bad shard counts", ErrorKind::invalid);
    if (options_.mtu <= kFecOverhead) return fail("kcp: mtu too small", ErrorKind::invalid);
    // The FEC header rides in each datagram, so KCP gets the MTU less 8 bytes.
    if (auto r = engine_.set_mtu(options_.mtu - static_cast<std::uint32_t>(kFecOverhead)); !r)
      return r;
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);  // a full send buffer drops a datagram; KCP resends it
    if (ec) return fail(stream::error_from(ec));
    if (options_.socket_buffer > 0) {
      // Best effort: a smaller buffer only costs throughput.
      socket_.set_option(asio::socket_base::receive_buffer_size(options_.socket_buffer), ec);
      socket_.set_option(asio::socket_base::send_buffer_size(options_.socket_buffer), ec);
    }
    return {};
  }

  void start() {
    {
      Sending sending(*this);
      engine_.update(now_ms());
    }
    wait_socket_readable();
    asio::co_spawn(ex_, timer_loop(shared_from_this()), asio::detached);
  }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return std::size_t{0};
    read_deadline_.set(Clock::now() + options_.read_timeout);
    for (;;) {
      auto n = read_now(buf);
      if (!n || *n > 0) co_return n;
      if (auto w = co_await wait_for_bytes(); !w) co_return fail(w.error());
    }
  }

  // What has arrived, without waiting; 0 when nothing has.
  Result<std::size_t> read_now(std::span<std::uint8_t> buf) {
    if (buf.empty()) return 0;
    auto n = engine_.recv(buf);
    if (!n) return fail(n.error());
    if (*n == 0 && error_) return fail(*error_);
    return *n;
  }

  // Until read_now() finds bytes or the failure, under a fresh read time-out as each read.
  asio::awaitable<Result<void>> wait_readable() {
    read_deadline_.set(Clock::now() + options_.read_timeout);
    co_return co_await wait_for_bytes();
  }

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) {
    if (error_) co_return fail(*error_);
    write_deadline_.set(Clock::now() + options_.write_timeout);
    std::size_t done = 0;
    while (done < buf.size()) {
      if (error_) co_return fail(*error_);
      if (std::size_t room = send_room(); room > 0) {
        std::size_t n = std::min<std::size_t>(room * engine_.mss(), buf.size() - done);
        if (auto r = engine_.send(buf.subspan(done, n)); !r) co_return fail(r.error());
        done += n;
        // Out now, not at the next tick.
        Sending sending(*this);
        engine_.update(now_ms());
        engine_.flush();
        after_engine_moved();
        continue;
      }
      if (auto w = co_await wait_room(); !w) co_return fail(w.error());
    }
    co_return done;
  }

  // Bytes write() queues now without waiting.
  std::size_t write_room() const { return error_ ? SIZE_MAX : send_room() * engine_.mss(); }

  // Until write() would queue something, or the failure, under a fresh write time-out as
  // each write.
  asio::awaitable<Result<void>> wait_write_room() {
    write_deadline_.set(Clock::now() + options_.write_timeout);
    while (!error_ && send_room() == 0)
      if (auto w = co_await wait_room(); !w) co_return w;
    co_return Result<void>{};
  }

  // On the executor.
  void close_now() { end(closed_error()); }

  void set_read_deadline(TimePoint t) { read_deadline_.set(t); }
  void set_write_deadline(TimePoint t) { write_deadline_.set(t); }

  const asio::any_io_executor& executor() const { return ex_; }
  const std::string& local_text() const { return local_text_; }
  const std::string& remote_text() const { return remote_text_; }
  FecStats stats() const {
    return {parity_.load(), recovered_.load(), fec_errors_.load(), retransmissions_.load()};
  }

 private:
  // Segments write() may queue now.
  std::size_t send_room() const {
    const std::size_t window = engine_.send_window(), waiting = engine_.waiting_to_send();
    if (waiting >= window) return 0;
    const std::size_t total = queued_total.load(std::memory_order_relaxed);
    std::size_t room = total < kQueuedBudget ? kQueuedBudget - total : 0;
    if (waiting < kAlwaysQueued) room = std::max(room, kAlwaysQueued - waiting);
    return std::min(room, window - waiting);
  }

  // One wait for room: the window's, which acks open, or the budget's, which other tunnels
  // free (looked at again each engine tick).
  asio::awaitable<Result<void>> wait_room() {
    write_wake_.expires_at(engine_.waiting_to_send() < engine_.send_window()
                               ? Clock::now() + std::chrono::milliseconds(options_.interval_ms)
                               : TimePoint::max());
    auto [ec] = co_await write_deadline_.run<std::tuple<error_code>>(
        [&](auto token) { return write_wake_.async_wait(std::move(token)); });
    if (ec == asio::error::timed_out) co_return fail(stream::error_from(ec));
    co_return Result<void>{};
  }

  // Brings this session's share of queued_total up to date.
  void account_queued(std::size_t now) {
    queued_total.fetch_add(now - accounted_, std::memory_order_relaxed);  // wraps when less
    accounted_ = now;
  }

  asio::awaitable<Result<void>> wait_for_bytes() {
    while (engine_.readable() == 0 && !error_) {
      read_wake_.expires_at(TimePoint::max());
      auto [ec] = co_await read_deadline_.run<std::tuple<error_code>>(
          [&](auto token) { return read_wake_.async_wait(std::move(token)); });
      if (ec == asio::error::timed_out) co_return fail(stream::error_from(ec));
    }
    co_return Result<void>{};
  }

  std::uint32_t now_ms() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch_).count());
  }

  // The batch outgoing datagrams gather in while the engine works, in the thread's buffer: it
  // is sent before the handler returns, so the sessions of a thread share one buffer rather
  // than each holding its own 64 KiB. Never held across a suspension.
  class Sending {
   public:
    explicit Sending(Session& s)
        : s_(s),
          batch_(s.socket_.native_handle(), datagram::thread_scratch<TxBuffer>(),
                 s.remote_.data(), static_cast<socklen_t>(s.remote_.size())) {
      s_.tx_ = &batch_;
    }
    ~Sending() {
      if (!s_.error_) batch_.send();
      s_.tx_ = nullptr;
    }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

   private:
    Session& s_;
    datagram::Batch batch_;
  };
  using TxBuffer = std::array<std::uint8_t, datagram::kBatchBuffer>;

  // Datagrams gather in the batch until the engine's work is done (after_engine_moved). A
  // full socket drops them; KCP resends what is lost.
  void on_output(std::span<const std::uint8_t> kcp) {
    encoder_.encode(kcp, [this](std::span<const std::uint8_t> packet) {
      if (error_) return;
      if (tx_)
        tx_->add(packet);
      else
        datagram::send_segmented(socket_.native_handle(), remote_.data(),
                                 static_cast<socklen_t>(remote_.size()), packet, packet.size());
    });
  }

  void on_datagram(std::span<const std::uint8_t> datagram) {
    auto packet = parse_fec_packet(datagram);
    if (!packet) return;
    // Data goes to KCP at once; parity only ever adds what was lost.
    if (packet->type == kFecTypeData) (void)engine_.input(packet->payload);
    decoder_.decode(*packet, [this](std::span<const std::uint8_t> rebuilt) {
      (void)engine_.input(rebuilt);
    });
  }

  void wait_socket_readable() {
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->error_) return;
      if (ec) {
        self->end(stream::error_from(ec).wrap("kcp"));
        return;
      }
      self->on_readable();
    });
  }

  void on_readable() {
    Sending sending(*this);
    engine_.update(now_ms());  // acks measure RTT against the current time
    const auto* peer = remote_.data();
    auto r = datagram::receive(socket_.native_handle(), kDatagramsPerWake,
                          [&](std::span<const std::uint8_t> d, const sockaddr_storage& from) {
                            if (datagram::same_address(from, peer)) on_datagram(d);
                            return !error_;
                          });
    if (error_) return;
    if (r.error != 0 && r.error != EMSGSIZE) {
      end(stream::error_from(error_code(r.error, boost::system::system_category())).wrap("kcp"));
      return;
    }
    after_engine_moved();
    if (error_) return;
    // The socket signals readiness on new data only, so a socket left unread is come back to
    // after the other work queued meanwhile.
    if (r.drained)
      wait_socket_readable();
    else
      asio::post(ex_, [self = shared_from_this()] {
        if (!self->error_) self->on_readable();
      });
  }

  // The one timer: it follows the engine's next update time.
  static asio::awaitable<void> timer_loop(std::shared_ptr<Session> self) {
    while (!self->error_) {
      std::uint32_t now = self->now_ms();
      std::uint32_t next = self->engine_.check(now);
      self->update_timer_.expires_after(std::chrono::milliseconds(next - now));
      co_await self->update_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->error_) break;
      Sending sending(*self);
      self->engine_.update(self->now_ms());
      self->after_engine_moved();
    }
  }

  // Sends what the engine emitted, wakes whoever can make progress now, and ends a
  // conversation KCP has given up on.
  void after_engine_moved() {
    if (!error_ && tx_) tx_->send();
    parity_ = decoder_.counters().parity_packets;
    recovered_ = decoder_.counters().recovered;
    fec_errors_ = decoder_.counters().errors;
    retransmissions_ = engine_.retransmissions();
    if (!error_) account_queued(engine_.waiting_to_send());
    if (engine_.readable() > 0) read_wake_.cancel();
    if (send_room() > 0) write_wake_.cancel();
    if (engine_.dead()) end(Error("kcp: link dead: the node stopped acknowledging"));
  }

  // First error wins; the socket and the timer go at once, waiting operations fail with it.
  void end(Error e) {
    if (error_) return;
    error_ = std::move(e);
    account_queued(0);
    boost::system::error_code ec;
    socket_.close(ec);
    update_timer_.cancel();
    read_wake_.cancel();
    write_wake_.cancel();
  }

  asio::any_io_executor ex_;
  udp::socket socket_;
  udp::endpoint remote_;
  KCPOptions options_;
  Engine engine_;
  FecEncoder encoder_;
  FecDecoder decoder_;
  asio::steady_timer update_timer_;
  asio::steady_timer read_wake_;   // cancelled when bytes arrive
  asio::steady_timer write_wake_;  // cancelled when the send window has room
  stream::Deadline read_deadline_;
  stream::Deadline write_deadline_;
  TimePoint epoch_;
  std::optional<Error> error_;
  std::string local_text_, remote_text_;
  std::atomic<std::uint64_t> parity_{0}, recovered_{0}, fec_errors_{0}, retransmissions_{0};
  datagram::Batch* tx_ = nullptr;  // while the engine works: see Sending
  std::size_t accounted_ = 0;      // this session's segments in queued_total
};

class KCPConnection : public Connection {
 public:
  explicit KCPConnection(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~KCPConnection() override { close(); }

  // Reads and writes come from the connection's executor, as for every Connection.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto s = s_;  // this frame keeps the session alive while it waits
    co_return co_await s->read(buf);
  }
  // The relay then holds a buffer only while bytes are in flight, not one a tunnel.
  bool can_read_now() const override { return true; }
  Result<std::size_t> read_now(std::span<std::uint8_t> buf) override { return s_->read_now(buf); }
  asio::awaitable<Result<void>> wait_readable() override {
    auto s = s_;
    co_return co_await s->wait_readable();
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    auto s = s_;
    co_return co_await s->write(buf);
  }
  std::size_t write_room() const override { return s_->write_room(); }
  asio::awaitable<Result<void>> wait_write_room() override {
    auto s = s_;
    co_return co_await s->wait_write_room();
  }
  void close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(s_->executor(), [s = s_] { s->close_now(); });
  }

  std::string local_addr() const override { return s_->local_text(); }
  std::string remote_addr() const override { return s_->remote_text(); }

  Result<void> set_deadline(TimePoint t) override {
    asio::dispatch(s_->executor(), [s = s_, t] {
      s->set_read_deadline(t);
      s->set_write_deadline(t);
    });
    return {};
  }
  Result<void> set_read_deadline(TimePoint t) override {
    asio::dispatch(s_->executor(), [s = s_, t] { s->set_read_deadline(t); });
    return {};
  }
  Result<void> set_write_deadline(TimePoint t) override {
    asio::dispatch(s_->executor(), [s = s_, t] { s->set_write_deadline(t); });
    return {};
  }

  asio::any_io_executor executor() const override { return s_->executor(); }
  FecStats stats() const { return s_->stats(); }

 private:
  std::shared_ptr<Session> s_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<ConnectionPtr> open_conversation(udp::socket socket, udp::endpoint remote,
                                        std::uint32_t conv, const KCPOptions& options) {
  int fd = socket.native_handle();
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  auto s = std::make_shared<Session>(std::move(socket), std::move(remote), conv, options);
  if (auto r = s->init(); !r) return fail(r.error());
  s->start();
  return std::make_shared<KCPConnection>(std::move(s));
}

FecStats fec_stats(const Connection& c) {
  auto* k = dynamic_cast<const KCPConnection*>(&c);
  return k ? k->stats() : FecStats{};
}

}  // namespace zarvex::transport::kcp
