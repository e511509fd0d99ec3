// Forward error correction framing of the nodes' KCP library. Every datagram starts with a
// 4-byte sequence number and a 2-byte type; a data packet then carries a 2-byte size (itself
// plus the KCP bytes) and the KCP bytes. Each group of `data` data packets is followed by
// `parity` Reed-Solomon parity packets computed over bytes 6.. of the group's data packets,
// zero-padded to the longest. Data and parity share one sequence counter, so group g holds
// g*(data+parity) + 0..data+parity-1 and its members are known by position alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/pkg/result/result.hpp"

namespace zarvex::transport::kcp {

inline constexpr std::size_t kFecHeaderSize = 6;      // seqid, type
inline constexpr std::size_t kFecDataHeaderSize = 8;  // seqid, type, size
inline constexpr std::uint16_t kFecTypeData = 0xF1;
inline constexpr std::uint16_t kFecTypeParity = 0xF2;
inline constexpr int kMaxShards = 255;

struct FecPacket {
  std::uint32_t seqid = 0;
  std::uint16_t type = 0;
  std::span<const std::uint8_t> shard;    // bytes 6..: what parity covers
  std::span<const std::uint8_t> payload;  // data packets: the KCP bytes
};

// Reads one datagram. Short packets, unknown types and a data size outside 2..shard length
// are ErrorKind::invalid.
Result<FecPacket> parse_fec_packet(std::span<const std::uint8_t> datagram);

// The systematic encoding matrix, (data+parity) rows of `data` bytes, row-major: the
// Vandermonde matrix V[r][c] = r^c over GF(2^8) (polynomial 0x11D) multiplied by the inverse
// of its top square, so the top rows are the identity and the rest give the parity.
std::vector<std::uint8_t> encoding_matrix(int data, int parity);

class FecEncoder {
 public:
  using Emit = std::function<void(std::span<const std::uint8_t>)>;

  // first_seqid must start a group; tests use it to reach the wrap of the counter.
  FecEncoder(int data, int parity, std::uint32_t first_seqid = 0);
  ~FecEncoder();
  FecEncoder(const FecEncoder&) = delete;
  FecEncoder& operator=(const FecEncoder&) = delete;

  // Frames one KCP datagram as a data packet and emits it; the group's last data packet is
  // followed by its parity packets.
  void encode(std::span<const std::uint8_t> kcp, const Emit& emit);

 private:
  int data_, parity_;
  std::uint32_t next_ = 0;
  std::uint32_t wrap_;  // the largest multiple of the group size that fits 32 bits
  int count_ = 0;  // data packets of the group so far
  // The group's, as far as it has come; no buffers between groups.
  std::vector<std::vector<std::uint8_t>> parity_packets_;
  std::shared_ptr<const std::vector<std::uint8_t>> tables_;  // ISA-L's expanded parity rows
};

// Data and parity shards all decoders of the process keep for rebuilding, about 1.4 MB. A
// group seen first while they hold more is not kept, and KCP resends what it loses: a
// thousand busy tunnels would otherwise keep a group's worth each, while one stream keeps at
// most 4 groups (52 shards) and 8 streams 416.
inline constexpr std::size_t kKeptShardBudget = 1024;

class FecDecoder {
 public:
  using Deliver = std::function<void(std::span<const std::uint8_t>)>;
  struct Counters {
    std::uint64_t parity_packets = 0;  // parity packets taken
    std::uint64_t recovered = 0;       // data packets rebuilt from parity
    std::uint64_t errors = 0;          // rebuilt packets that made no sense
    std::uint64_t short_groups = 0;    // groups dropped with data missing and no way back
    std::uint64_t unkept_groups = 0;   // groups not kept: the process was at kKeptShardBudget
  };

  FecDecoder(int data, int parity);
  ~FecDecoder();
  FecDecoder(const FecDecoder&) = delete;
  FecDecoder& operator=(const FecDecoder&) = delete;

  // Takes one packet (data packets have already gone to KCP: parity is never waited for)
  // and delivers the KCP bytes of each data packet it can now rebuild.
  void decode(const FecPacket& packet, const Deliver& deliver);
  const Counters& counters() const { return counters_; }

 private:
  struct Group {
    std::vector<std::vector<std::uint8_t>> shards;  // empty: not received
    std::vector<bool> present;
    int count = 0;
    int data_count = 0;
    int kept = 0;  // shards counted in the process's budget
    bool done = false;  // complete or rebuilt: later packets of the group are ignored
  };

  void recover(Group& g, const Deliver& deliver);
  void evict_oldest();
  void release(Group& g);  // its shard buffers go to the thread's spares

  int data_, parity_;
  std::vector<std::uint8_t> matrix_;
  std::map<std::uint32_t, Group> groups_;
  std::vector<std::uint32_t> order_;  // group ids by first sight, for eviction
  Counters counters_;
};

}  // namespace zarvex::transport::kcp
