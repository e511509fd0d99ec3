// The sending side of a QUIC session's stream, without sockets or ngtcp2: the written bytes
// until the node acknowledges them, the end of stream, and how much a writer may buffer
// under the process's budget. Internal to the "quic" transport.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/pkg/result/result.hpp"

namespace zarvex::transport::quic {

// Bytes all sessions of the process keep for their writers, sent or not, until acknowledged.
class SendBudget {
 public:
  static SendBudget& process();

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  void hold(std::size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void release(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
};

// Written data from the oldest unacknowledged byte on (ngtcp2 refers to it until it is
// acknowledged), counted in a SendBudget.
class SendQueue {
 public:
  // What a writer may buffer: written bytes wait in the session until the node acknowledges
  // them, so a session keeps at most kUnsentCap not yet sent (its congestion window bounds
  // the rest), and all sessions of the process together kBudget; past the budget each may
  // still keep kFloor of its own, so every tunnel moves while a thousand cost little.
  static constexpr std::size_t kUnsentCap = 64 * 1024;
  static constexpr std::size_t kBudget = 4 << 20;
  static constexpr std::size_t kFloor = 8 * 1024;
  // A writer waiting for room comes back when it can take at least this much (half the
  // floor while over the budget), not for every packet the node acknowledges.
  static constexpr std::size_t kRoomLowWater = 16 * 1024;

  // How many bytes a write may take now, and the room a waiting writer waits for.
  struct Room {
    std::size_t room;
    std::size_t wait_for;
  };
  // The room of a session holding `held` written bytes, `unsent` of them not yet sent, while
  // the process's sessions hold `process_held`.
  static Room room_for(std::uint64_t unsent, std::size_t held, std::size_t process_held);

  explicit SendQueue(SendBudget& budget = SendBudget::process()) : budget_(budget) {}
  ~SendQueue() { release(); }
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // This queue's room, from one reading of the budget. Once the stream cannot take more
  // (FIN queued, the node stopped it) a write would fail at once: the room is unbounded,
  // so the writer comes and hears why.
  Room room() const;
  // Takes a copy of the bytes.
  void push(std::span<const std::uint8_t> bytes);
  // The runs of bytes not yet sent, in order, as many as `out` holds; returns how many.
  std::size_t unsent(std::span<std::span<const std::uint8_t>> out) const;
  // The engine took `bytes` more, with the FIN when `fin`.
  void sent(std::uint64_t bytes, bool fin);
  // The node acknowledged [offset, offset + length); returns the bytes this frees.
  std::size_t acknowledged(std::uint64_t offset, std::uint64_t length);
  // Drops everything, giving its bytes back to the budget: nothing more is sent.
  void release();

  void queue_fin() { fin_queued_ = true; }
  bool fin_queued() const { return fin_queued_; }
  bool fin_unsent() const { return fin_queued_ && !fin_sent_; }
  bool fin_acked() const { return fin_acked_; }
  // Every written byte, and a queued FIN, is with the engine.
  bool all_sent() const { return sent_ == end_ && !fin_unsent(); }
  std::uint64_t sent_offset() const { return sent_; }
  std::size_t held() const { return bytes_; }

  // The node asked us to stop sending, or the stream closed before our FIN.
  const std::optional<Error>& error() const { return error_; }
  void fail(Error e) { error_ = std::move(e); }

 private:
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset;  // stream offset of bytes[0]
  };

  SendBudget& budget_;
  std::deque<Chunk> chunks_;
  std::size_t bytes_ = 0;   // the bytes chunks_ hold, counted in the budget
  std::uint64_t end_ = 0;   // stream offset after the last written byte
  std::uint64_t sent_ = 0;  // bytes handed to the engine
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool fin_acked_ = false;
  bool fin_alone_ = false;  // the FIN went in a frame of its own (acked with length 0)
  std::optional<Error> error_;
};

}  // namespace zarvex::transport::quic
