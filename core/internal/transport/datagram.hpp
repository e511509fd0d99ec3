// Datagrams in batches, for the transports over UDP (kcp, quic): recvmmsg in, and out one
// system call per run of equal-sized datagrams where the kernel segments UDP (UDP_SEGMENT).
// A datagram costs about as much in system-call overhead as in work, so the batches are what
// keeps a bulk transfer's CPU down. Sockets are non-blocking.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace zarvex::transport::datagram {

// Longer datagrams are dropped on receipt; both transports send at most about 1500 bytes.
inline constexpr std::size_t kMaxDatagram = 2048;
// Datagrams taken per recvmmsg call.
inline constexpr std::size_t kReceiveBatch = 32;
// One send carries at most this many bytes and datagrams; a Batch's buffer holds
// kBatchBuffer bytes.
inline constexpr std::size_t kBatchBytes = 65000;
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kBatchBuffer = kBatchBytes + kMaxDatagram;
#ifndef UDP_SEGMENT
inline constexpr int UDP_SEGMENT = 103;
#endif

// A thread's scratch space, made on the thread's first use. Never a plain thread_local of this
// size: glibc clears a thread's whole static TLS block when it starts the thread, so every
// thread of the process (the blocking pool's too) would carry it resident.
template <typename T>
T& thread_scratch() {
  thread_local std::unique_ptr<T> p;
  if (!p) p = std::make_unique_for_overwrite<T>();
  return *p;
}

struct Received {
  std::size_t count = 0;  // datagrams handed over
  bool drained = false;   // the socket had no more
  int error = 0;          // errno of a failure other than "nothing more", else 0
};

// Takes up to `max` datagrams that have arrived and calls on_datagram(bytes, sender) for each,
// in order, until it returns false (the socket may be closed by then: nothing more is read).
// ECONNREFUSED (an ICMP answer to an earlier datagram) counts as drained.
template <typename F>
Received receive(int fd, std::size_t max, F&& on_datagram) {
  struct Batch {
    std::array<std::array<std::uint8_t, kMaxDatagram>, kReceiveBatch> bufs;
    std::array<sockaddr_storage, kReceiveBatch> from;
    std::array<iovec, kReceiveBatch> iov;
    std::array<mmsghdr, kReceiveBatch> msgs;
  };
  // Each datagram is handed over before the next call, so the sockets of a thread share it.
  Batch& b = thread_scratch<Batch>();
  Received r;
  while (r.count < max) {
    const std::size_t want = std::min(kReceiveBatch, max - r.count);
    for (std::size_t i = 0; i < want; ++i) {
      b.iov[i] = {b.bufs[i].data(), b.bufs[i].size()};
      b.msgs[i] = {};
      b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
      b.msgs[i].msg_hdr.msg_iovlen = 1;
      b.msgs[i].msg_hdr.msg_name = &b.from[i];
      b.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n = ::recvmmsg(fd, b.msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
        r.drained = true;
      else
        r.error = errno;
      return r;
    }
    r.count += static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) {
      if (b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // longer than we take
      if (!on_datagram(std::span<const std::uint8_t>(b.bufs[i].data(), b.msgs[i].msg_len),
                       b.from[i]))
        return r;
    }
    if (static_cast<std::size_t>(n) < want) {
      r.drained = true;
      return r;
    }
  }
  return r;
}

// Whether a datagram's sender (as recvmmsg gives it) is `peer`.
inline bool same_address(const sockaddr_storage& from, const sockaddr* peer) {
  if (from.ss_family != peer->sa_family) return false;
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    const auto* b = reinterpret_cast<const sockaddr_in*>(peer);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (from.ss_family != AF_INET6) return false;
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(peer);
  return a->sin6_port == b->sin6_port &&
         std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

// Whether the kernel takes UDP_SEGMENT; cleared for the process on the first refusal.
inline std::atomic<bool>& segmentation_works() {
  static std::atomic<bool> works{true};
  return works;
}

// Sends `data`, datagrams of `segment` bytes (the last may be shorter), to `to` (null on a
// connected socket). Returns the bytes not sent because the socket was full, 0 when all went
// out. Other failures (a late ICMP error, no buffer space) lose those datagrams only: both
// transports resend what is lost.
inline std::size_t send_segmented(int fd, const sockaddr* to, socklen_t tolen,
                                  std::span<const std::uint8_t> data, std::size_t segment) {
  while (!data.empty()) {
    const bool gso = segmentation_works().load(std::memory_order_relaxed);
    const std::size_t len = data.size() > segment && !gso ? segment : data.size();
    iovec iov{const_cast<std::uint8_t*>(data.data()), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to ? tolen : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (len > segment) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    ssize_t rv;
    do {
      rv = ::sendmsg(fd, &msg, 0);
    } while (rv < 0 && errno == EINTR);
    if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return data.size();
    if (rv < 0 && len > segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      segmentation_works().store(false, std::memory_order_relaxed);
      continue;  // again, one datagram a call
    }
    data = data.subspan(len);
  }
  return 0;
}

// Gathers outgoing datagrams into runs of one size (the last of a run may be shorter) in a
// buffer of kBatchBuffer bytes the caller owns, sending a run when it can grow no more.
class Batch {
 public:
  Batch(int fd, std::span<std::uint8_t> buffer, const sockaddr* to = nullptr,
        socklen_t tolen = 0)
      : fd_(fd), buf_(buffer), to_(to), tolen_(tolen) {}

  // Where the next datagram of up to `max` bytes goes; take it with commit().
  std::span<std::uint8_t> room(std::size_t max) { return buf_.subspan(used_, max); }

  // Takes the `len` bytes written into room(). False when the socket was full: unsent()
  // holds what it did not take, and the batch takes nothing more.
  bool commit(std::size_t len) {
    if (segment_ != 0 && len > segment_) {
      // A longer datagram starts a run of its own.
      std::array<std::uint8_t, kMaxDatagram> held;
      std::memcpy(held.data(), buf_.data() + used_, len);
      if (!send()) return false;  // it joins nothing; both transports resend it as lost
      std::memcpy(buf_.data(), held.data(), len);
    }
    if (segment_ == 0) segment_ = len;
    used_ += len;
    ++count_;
    if (len < segment_ || used_ + segment_ > kBatchBytes ||
        count_ == kMaxSegments || !segmentation_works().load(std::memory_order_relaxed))
      return send();
    return true;
  }

  bool add(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > kMaxDatagram) return true;
    std::memcpy(room(datagram.size()).data(), datagram.data(), datagram.size());
    return commit(datagram.size());
  }

  // Sends what is gathered; false when the socket was full.
  bool send() {
    if (used_ == 0) return true;
    std::size_t left = send_segmented(fd_, to_, tolen_, buf_.first(used_), segment_);
    unsent_ = buf_.subspan(used_ - left, left);
    unsent_segment_ = segment_;
    used_ = segment_ = count_ = 0;
    return left == 0;
  }

  std::span<const std::uint8_t> unsent() const { return unsent_; }
  std::size_t unsent_segment() const { return unsent_segment_; }
  bool empty() const { return used_ == 0; }

 private:
  int fd_;
  std::span<std::uint8_t> buf_;
  const sockaddr* to_;
  socklen_t tolen_;
  std::size_t used_ = 0, segment_ = 0, count_ = 0;
  std::span<const std::uint8_t> unsent_;
  std::size_t unsent_segment_ = 0;
};

}  // namespace zarvex::transport::datagram
