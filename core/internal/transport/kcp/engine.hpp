// The KCP protocol engine: reliable, ordered delivery over datagrams that may be lost,
// duplicated or reordered. Pure code: the caller feeds datagrams to input(), drives time
// through update() at the instant check() names, and receives outgoing datagrams through
// the output callback. No sockets, no clocks of its own.
//
// Written here because no packaged C or C++ KCP exists; it speaks the wire format of the
// reference KCP (and kcp-go), so the nodes' library is its peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include <boost/container/deque.hpp>

#include "core/internal/transport/kcp/segment.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::transport::kcp {

class Engine {
 public:
  // Called with one datagram of at most mtu() bytes; the span is valid during the call.
  using Output = std::function<void(std::span<const std::uint8_t>)>;

  Engine(std::uint32_t conv, Output output);

  // Settings. mtu is the datagram size this engine may emit (bytes a lower layer adds are
  // not part of it); windows are in segments.
  Result<void> set_mtu(std::uint32_t mtu);
  void set_window(std::uint32_t send, std::uint32_t receive);
  // nodelay: faster RTO growth and a 30 ms minimum RTO; interval: the flush period in ms
  // (10..5000); fast_resend: resend after this many later acks (0 = off); no_congestion:
  // send up to the windows regardless of loss.
  void set_nodelay(bool nodelay, std::uint32_t interval, std::uint32_t fast_resend,
                   bool no_congestion);
  // Stream mode: send() coalesces into full segments and recv() hands back any bytes that
  // arrived, not whole messages.
  void set_stream(bool stream) { stream_ = stream; }
  // A segment sent this many times without an ack declares the link dead.
  void set_dead_link(std::uint32_t xmits) { dead_link_ = xmits; }

  // Queues bytes for sending. In message mode a message may span at most 255 segments.
  Result<void> send(std::span<const std::uint8_t> data);
  // Copies received bytes into out: in stream mode whatever is ready, in message mode one
  // whole message (ErrorKind::invalid when out is too small). 0 when nothing is ready, or the
  // message taken was empty.
  Result<std::size_t> recv(std::span<std::uint8_t> out);
  // Bytes recv() would return now in message mode (the next whole message), or all
  // ready bytes in stream mode; 0 when nothing is ready.
  std::size_t readable() const;

  // Takes one datagram from the peer. Foreign conversations and malformed segments are
  // ErrorKind::invalid; segments before the fault have already been taken.
  Result<void> input(std::span<const std::uint8_t> datagram);

  // Advances time (ms, wrapping) and flushes when the interval has passed.
  void update(std::uint32_t now_ms);
  // The time at which update() must next run.
  std::uint32_t check(std::uint32_t now_ms) const;
  // Sends pending acks, window probes and whatever the windows allow, now.
  void flush();

  // Segments queued or in flight and not yet acknowledged.
  std::size_t waiting_to_send() const { return snd_buf_.size() + snd_queue_.size(); }
  std::uint32_t send_window() const { return snd_wnd_; }
  std::uint32_t mss() const { return mss_; }
  bool dead() const { return dead_; }
  std::uint32_t conv() const { return conv_; }
  std::uint32_t rto() const { return rx_rto_; }
  std::uint64_t retransmissions() const { return retransmissions_; }

 private:
  struct Segment {
    SegmentHeader h;
    std::uint32_t resend_ts = 0;
    std::uint32_t rto = 0;
    std::uint32_t fastack = 0;
    std::uint32_t xmit = 0;
    std::vector<std::uint8_t> data;
  };

  bool message_ready() const;
  void retire(Segment& seg);
  std::uint16_t unused_window() const;
  void update_rtt(std::int32_t rtt);
  void shrink_send_buffer();
  void take_ack(std::uint32_t sn);
  void take_una(std::uint32_t una);
  void count_fast_ack(std::uint32_t sn);
  void take_data(const SegmentHeader& h, std::span<const std::uint8_t> data);
  void move_ready_segments();
  void emit_segment(const SegmentHeader& h, std::span<const std::uint8_t> data);
  void emit_pending();

  // The steps of flush(), in order.
  struct Losses {
    bool fast = false;       // a segment was fast-resent
    bool timed_out = false;  // a segment's resend time-out passed
  };
  void emit_acks(SegmentHeader control);
  void schedule_window_probe();
  void emit_window_probes(SegmentHeader control);
  std::uint32_t fast_resend_threshold() const;
  std::uint32_t send_limit() const;
  std::size_t fill_send_window(std::uint32_t cwnd);
  Losses transmit_due(std::uint16_t wnd, std::size_t new_segments);
  void update_congestion_window(const Losses& losses, std::uint32_t cwnd);

  std::uint32_t conv_;
  Output output_;
  std::uint32_t mtu_ = 1400;
  std::uint32_t mss_ = 1400 - kSegmentOverhead;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  std::uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 1, incr_ = 0;
  std::uint32_t probe_ = 0;
  std::uint32_t current_ = 0, interval_ = 100, ts_flush_ = 100;
  std::uint32_t ts_probe_ = 0, probe_wait_ = 0;
  std::uint32_t dead_link_ = 20;
  std::uint32_t fast_resend_ = 0;
  bool nodelay_ = false, no_congestion_ = false, stream_ = false, updated_ = false;
  bool dead_ = false;
  std::uint64_t retransmissions_ = 0;

  // Boost's deque allocates nothing until its first element; the standard one takes about
  // 600 bytes at construction, a thousand tunnels' engines 2.3 MB.
  boost::container::deque<Segment> snd_queue_, snd_buf_, rcv_buf_, rcv_queue_;
  std::size_t rcv_queue_offset_ = 0;  // bytes of rcv_queue_.front() already read (stream)
  std::size_t rcv_queue_bytes_ = 0;   // data bytes of the segments in rcv_queue_
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // (sn, ts)
  std::vector<std::uint8_t>* buffer_ = nullptr;  // the datagram being assembled, while flushing
};

}  // namespace zarvex::transport::kcp
