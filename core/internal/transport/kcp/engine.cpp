#include "core/internal/transport/kcp/engine.hpp"

#include <algorithm>
#include <cstring>

#include "core/internal/transport/kcp/spare.hpp"

namespace zarvex::transport::kcp {

namespace {

constexpr std::uint32_t kRtoNoDelay = 30;  // minimum RTO in nodelay mode
constexpr std::uint32_t kRtoMin = 100;
constexpr std::uint32_t kRtoDefault = 200;
constexpr std::uint32_t kRtoMax = 60000;
constexpr std::uint32_t kAskSend = 1;  // we must ask the peer's window
constexpr std::uint32_t kAskTell = 2;  // we must tell ours
constexpr std::uint32_t kThreshMin = 2;
constexpr std::uint32_t kProbeInit = 7000;     // first window probe after 7 s of a zero window
constexpr std::uint32_t kProbeLimit = 120000;  // probes at most every 120 s
constexpr std::uint32_t kFastAckLimit = 5;     // fast resends per segment before only RTO
constexpr std::uint32_t kMaxFragments = 255;   // frg is one byte
constexpr std::uint32_t kMinReceiveWindow = 128;
// Acks pile up between flushes; a peer flooding duplicates must not grow them unbounded.
constexpr std::size_t kMaxPendingAcksPerWindow = 4;

// Time and sequence numbers wrap; differences are signed.
inline std::int32_t diff(std::uint32_t later, std::uint32_t earlier) {
  return static_cast<std::int32_t>(later - earlier);
}

}  // namespace

Engine::Engine(std::uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  rx_rto_ = kRtoDefault;
  rx_minrto_ = kRtoMin;
}

Result<void> Engine::set_mtu(std::uint32_t mtu) {
  if (mtu < 50 || mtu < kSegmentOverhead) return fail("kcp: mtu too small", ErrorKind::invalid);
  mtu_ = mtu;
  mss_ = mtu - kSegmentOverhead;
  return {};
}

void Engine::set_window(std::uint32_t send, std::uint32_t receive) {
  if (send > 0) snd_wnd_ = send;
  // Never below 128, as in the reference KCP: a long message must fit the window.
  if (receive > 0) rcv_wnd_ = std::max(receive, kMinReceiveWindow);
}

void Engine::set_nodelay(bool nodelay, std::uint32_t interval, std::uint32_t fast_resend,
                         bool no_congestion) {
  nodelay_ = nodelay;
  rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  interval_ = std::clamp<std::uint32_t>(interval, 10, 5000);
  fast_resend_ = fast_resend;
  no_congestion_ = no_congestion;
}

Result<void> Engine::send(std::span<const std::uint8_t> data) {
  if (stream_ && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      std::size_t room = mss_ - last.data.size();
      std::size_t n = std::min(room, data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + n);
      last.h.frg = 0;
      data = data.subspan(n);
    }
    if (data.empty()) return {};
  }
  std::size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  if (!stream_ && count > kMaxFragments) return fail("kcp: message too long", ErrorKind::invalid);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = std::min<std::size_t>(data.size(), mss_);
    Segment seg;
    seg.data = take_spare(mss_);  // stream mode fills it up to mss_ later
    seg.data.assign(data.begin(), data.begin() + n);
    seg.h.frg = stream_ ? 0 : static_cast<std::uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(n);
  }
  return {};
}

std::size_t Engine::readable() const {
  if (rcv_queue_.empty()) return 0;
  if (stream_) return rcv_queue_bytes_ - rcv_queue_offset_;
  if (!message_ready()) return 0;
  std::size_t n = 0;
  for (const auto& s : rcv_queue_) {
    n += s.data.size();
    if (s.h.frg == 0) break;
  }
  return n;
}

bool Engine::message_ready() const {
  return !rcv_queue_.empty() && rcv_queue_.size() >= std::size_t{rcv_queue_.front().h.frg} + 1u;
}

Result<std::size_t> Engine::recv(std::span<std::uint8_t> out) {
  if (rcv_queue_.empty() || out.empty()) return 0;
  bool recover = rcv_queue_.size() >= rcv_wnd_;
  std::size_t copied = 0;
  if (stream_) {
    while (!rcv_queue_.empty() && copied < out.size()) {
      Segment& seg = rcv_queue_.front();
      std::size_t n = std::min(seg.data.size() - rcv_queue_offset_, out.size() - copied);
      // An empty segment has no buffer: memcpy from its null pointer is undefined.
      if (n > 0) std::memcpy(out.data() + copied, seg.data.data() + rcv_queue_offset_, n);
      copied += n;
      rcv_queue_offset_ += n;
      if (rcv_queue_offset_ == seg.data.size()) {
        rcv_queue_bytes_ -= seg.data.size();
        retire(seg);
        rcv_queue_.pop_front();
        rcv_queue_offset_ = 0;
      }
    }
  } else {
    // A whole message of no bytes is taken too (giving 0), or it would block those behind it.
    if (!message_ready()) return 0;
    std::size_t size = readable();
    if (size > out.size()) return fail("kcp: message larger than the buffer", ErrorKind::invalid);
    while (!rcv_queue_.empty()) {
      Segment seg = std::move(rcv_queue_.front());
      rcv_queue_.pop_front();
      if (!seg.data.empty()) std::memcpy(out.data() + copied, seg.data.data(), seg.data.size());
      copied += seg.data.size();
      rcv_queue_bytes_ -= seg.data.size();
      retire(seg);
      if (seg.h.frg == 0) break;
    }
  }
  move_ready_segments();
  // The window reopened: tell the peer at the next flush rather than wait for its probe.
  if (recover && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return copied;
}

void Engine::move_ready_segments() {
  while (!rcv_buf_.empty() && rcv_buf_.front().h.sn == rcv_nxt_ &&
         rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_bytes_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

void Engine::retire(Segment& seg) { give_spare(std::move(seg.data)); }

void Engine::update_rtt(std::int32_t rtt) {
  // The sample comes from a timestamp the peer echoes. Anything above the largest RTO would
  // only pin the RTO there anyway (the reference KCP computes in wider integers and bounds the
  // result), and bounding it here keeps the smoothing below free of overflow.
  rtt = std::min(rtt, static_cast<std::int32_t>(kRtoMax));
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    std::int32_t delta = rtt > rx_srtt_ ? rtt - rx_srtt_ : rx_srtt_ - rtt;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  std::uint32_t rto = static_cast<std::uint32_t>(rx_srtt_) +
                      std::max(interval_, 4 * static_cast<std::uint32_t>(rx_rttval_));
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

void Engine::shrink_send_buffer() {
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().h.sn;
}

void Engine::take_ack(std::uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->h.sn == sn) {
      retire(*it);
      snd_buf_.erase(it);
      return;
    }
    if (diff(sn, it->h.sn) < 0) return;
  }
}

void Engine::take_una(std::uint32_t una) {
  while (!snd_buf_.empty() && diff(una, snd_buf_.front().h.sn) > 0) {
    retire(snd_buf_.front());
    snd_buf_.pop_front();
  }
}

void Engine::count_fast_ack(std::uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  for (auto& seg : snd_buf_) {
    if (diff(sn, seg.h.sn) < 0) break;
    if (sn != seg.h.sn) ++seg.fastack;
  }
}

void Engine::take_data(const SegmentHeader& h, std::span<const std::uint8_t> data) {
  if (diff(h.sn, rcv_nxt_ + rcv_wnd_) >= 0 || diff(h.sn, rcv_nxt_) < 0) return;
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->h.sn == h.sn) return;  // duplicate
    if (diff(h.sn, prev->h.sn) > 0) break;
    it = prev;
  }
  Segment seg;
  seg.h = h;
  seg.data = take_spare(data.size());
  seg.data.assign(data.begin(), data.end());
  rcv_buf_.insert(it, std::move(seg));
  move_ready_segments();
}

Result<void> Engine::input(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kSegmentOverhead)
    return fail("kcp: short segment header", ErrorKind::invalid);
  std::uint32_t prev_una = snd_una_;
  bool have_ack = false;
  std::uint32_t max_ack = 0;
  while (datagram.size() >= kSegmentOverhead) {
    auto parsed = parse_segment(datagram);
    if (!parsed) return fail(parsed.error());
    const SegmentHeader& h = parsed->header;
    if (h.conv != conv_) return fail("kcp: foreign conversation", ErrorKind::invalid);
    rmt_wnd_ = h.wnd;
    take_una(h.una);
    shrink_send_buffer();
    switch (h.cmd) {
      case Command::ack:
        if (diff(current_, h.ts) >= 0) update_rtt(diff(current_, h.ts));
        take_ack(h.sn);
        shrink_send_buffer();
        if (!have_ack || diff(h.sn, max_ack) > 0) max_ack = h.sn;
        have_ack = true;
        break;
      case Command::push:
        if (diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          if (acks_.size() < kMaxPendingAcksPerWindow * rcv_wnd_) acks_.emplace_back(h.sn, h.ts);
          if (diff(h.sn, rcv_nxt_) >= 0) take_data(h, parsed->data);
        }
        break;
      case Command::window_ask:
        probe_ |= kAskTell;
        break;
      case Command::window_tell:
        break;
    }
    datagram = datagram.subspan(parsed->consumed);
  }
  if (have_ack) count_fast_ack(max_ack);

  if (diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss_;
    } else {
      if (incr_ < mss_) incr_ = mss_;
      incr_ += (mss_ * mss_) / incr_ + (mss_ / 16);
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / mss_;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss_;
    }
  }
  return {};
}

std::uint16_t Engine::unused_window() const {
  std::size_t used = rcv_queue_.size();
  return used < rcv_wnd_ ? static_cast<std::uint16_t>(std::min<std::size_t>(rcv_wnd_ - used, 0xFFFF))
                         : 0;
}

void Engine::emit_pending() {
  if (buffer_->empty()) return;
  output_(*buffer_);
  buffer_->clear();
}

void Engine::emit_segment(const SegmentHeader& h, std::span<const std::uint8_t> data) {
  if (buffer_->size() + kSegmentOverhead + data.size() > mtu_) emit_pending();
  std::size_t at = buffer_->size();
  buffer_->resize(at + kSegmentOverhead);
  encode_segment_header(h, buffer_->data() + at);
  buffer_->insert(buffer_->end(), data.begin(), data.end());
}

namespace {

// The datagram a flush assembles, a thread's engines taking turns in it.
struct FlushBuffer {
  std::vector<std::uint8_t> bytes;
};

// Holds the thread's buffer for one flush; it goes back at the end. Taken out of the thread's
// slot, so an output callback that flushes another engine cannot write into it.
class FlushScratch {
 public:
  FlushScratch() : slot_(datagram::thread_scratch<FlushBuffer>().bytes), bytes_(std::move(slot_)) {
    bytes_.clear();
  }
  ~FlushScratch() { slot_ = std::move(bytes_); }
  FlushScratch(const FlushScratch&) = delete;
  FlushScratch& operator=(const FlushScratch&) = delete;
  std::vector<std::uint8_t>* get() { return &bytes_; }

 private:
  std::vector<std::uint8_t>& slot_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

// One flush: acknowledgements, window probes, queued segments into the send window, then
// whatever of the window is due to go out; each step appends to the datagram being built.
void Engine::flush() {
  if (!updated_) return;
  FlushScratch scratch;
  buffer_ = scratch.get();
  SegmentHeader control;
  control.conv = conv_;
  control.wnd = unused_window();
  control.una = rcv_nxt_;
  emit_acks(control);
  schedule_window_probe();
  emit_window_probes(control);
  const std::uint32_t cwnd = send_limit();
  const std::size_t new_segments = fill_send_window(cwnd);
  const Losses losses = transmit_due(control.wnd, new_segments);
  emit_pending();
  buffer_ = nullptr;
  update_congestion_window(losses, cwnd);
}

// Every segment carries una, which covers whatever arrived in order: only what arrived out
// of order needs an ack of its own, and the last one, whose timestamp times the round trip
// for the peer. (kcp-go acks the same way; a sender then handles a few acks a flush, not
// one per segment.)
void Engine::emit_acks(SegmentHeader h) {
  h.cmd = Command::ack;
  for (std::size_t i = 0; i < acks_.size(); ++i) {
    auto [sn, ts] = acks_[i];
    if (diff(sn, rcv_nxt_) < 0 && i + 1 != acks_.size()) continue;
    h.sn = sn;
    h.ts = ts;
    emit_segment(h, {});
  }
  acks_.clear();
}

// The peer's window is closed: ask for it now and then, backing off.
void Engine::schedule_window_probe() {
  if (rmt_wnd_ != 0) {
    ts_probe_ = 0;
    probe_wait_ = 0;
    return;
  }
  if (probe_wait_ == 0) {
    probe_wait_ = kProbeInit;
    ts_probe_ = current_ + probe_wait_;
  } else if (diff(current_, ts_probe_) >= 0) {
    if (probe_wait_ < kProbeInit) probe_wait_ = kProbeInit;
    probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
    ts_probe_ = current_ + probe_wait_;
    probe_ |= kAskSend;
  }
}

void Engine::emit_window_probes(SegmentHeader h) {
  if (probe_ & kAskSend) {
    h.cmd = Command::window_ask;
    emit_segment(h, {});
  }
  if (probe_ & kAskTell) {
    h.cmd = Command::window_tell;
    emit_segment(h, {});
  }
  probe_ = 0;
}

std::uint32_t Engine::fast_resend_threshold() const {
  return fast_resend_ > 0 ? fast_resend_ : 0xFFFFFFFFu;
}

std::uint32_t Engine::send_limit() const {
  std::uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!no_congestion_) cwnd = std::min(cwnd_, cwnd);
  return cwnd;
}

// Moves queued segments into the send buffer while the window has room; returns how many.
std::size_t Engine::fill_send_window(std::uint32_t cwnd) {
  std::size_t moved = 0;
  while (diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    ++moved;
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.h.conv = conv_;
    seg.h.cmd = Command::push;
    seg.h.sn = snd_nxt_++;
    seg.h.len = static_cast<std::uint32_t>(seg.data.size());
    seg.resend_ts = current_;
    seg.rto = rx_rto_;
    snd_buf_.push_back(std::move(seg));
  }
  return moved;
}

// Sends each segment of the window that is new, timed out or fast-resent, and says which
// kind of loss was seen.
Engine::Losses Engine::transmit_due(std::uint16_t wnd, std::size_t new_segments) {
  Losses losses;
  const std::uint32_t resent = fast_resend_threshold();
  const std::uint32_t rtomin = nodelay_ ? 0 : (rx_rto_ >> 3);
  for (auto& seg : snd_buf_) {
    if (seg.xmit == 0) {
      seg.rto = rx_rto_;
      seg.resend_ts = current_ + seg.rto + rtomin;
    } else if (diff(current_, seg.resend_ts) >= 0) {
      ++retransmissions_;
      seg.rto += nodelay_ ? seg.rto / 2 : std::max(seg.rto, rx_rto_);
      seg.rto = std::min(seg.rto, kRtoMax);
      seg.resend_ts = current_ + seg.rto;
      losses.timed_out = true;
    } else if ((seg.fastack >= resent && seg.xmit <= kFastAckLimit) ||
               (seg.fastack > 0 && new_segments == 0)) {
      // The second case: nothing new goes out to draw the acks a fast resend counts (the
      // window is full or the queue empty), so one later ack is enough, as kcp-go's early
      // retransmit has it.
      ++retransmissions_;
      seg.fastack = 0;
      seg.resend_ts = current_ + seg.rto;
      losses.fast = true;
    } else {
      continue;
    }
    ++seg.xmit;
    seg.h.ts = current_;
    seg.h.wnd = wnd;
    seg.h.una = rcv_nxt_;
    emit_segment(seg.h, seg.data);
    if (seg.xmit >= dead_link_) dead_ = true;
  }
  return losses;
}

// As the reference KCP: a fast resend sets the window to half what is in flight plus the
// resend threshold, a time-out starts it over at one segment.
void Engine::update_congestion_window(const Losses& losses, std::uint32_t cwnd) {
  if (losses.fast) {
    std::uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + fast_resend_threshold();
    incr_ = cwnd_ * mss_;
  }
  if (losses.timed_out) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void Engine::update(std::uint32_t now_ms) {
  current_ = now_ms;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  std::int32_t slap = diff(current_, ts_flush_);
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    if (diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    flush();
  }
}

// update() flushes only on its interval, so resend times between two flushes are served by
// the next one; naming them here would only spin the caller.
std::uint32_t Engine::check(std::uint32_t now_ms) const {
  if (!updated_) return now_ms;
  std::int32_t until = diff(ts_flush_, now_ms);
  if (until <= 0 || until > static_cast<std::int32_t>(interval_)) return until <= 0 ? now_ms : now_ms + interval_;
  return ts_flush_;
}

}  // namespace zarvex::transport::kcp
