#include "core/internal/transport/kcp/fec.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/internal/transport/kcp/le.hpp"
#include "core/internal/transport/kcp/spare.hpp"

namespace zarvex::transport::kcp {

namespace {

// Groups kept in memory while their packets arrive; reordering beyond this span is loss. A
// group's packets leave the node back to back, so a few groups cover any reordering a path
// does, and each kept group may hold nine data shards of a tunnel.
constexpr std::size_t kMaxGroups = 4;

// Shards all decoders keep; see kKeptShardBudget.
std::atomic<std::size_t> kept_shards{0};

std::uint8_t gf_pow(std::uint8_t base, int exp) {
  std::uint8_t r = 1;
  for (int i = 0; i < exp; ++i) r = gf_mul(r, base);
  return r;
}

}  // namespace

Result<FecPacket> parse_fec_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kFecHeaderSize) return fail("fec: short packet", ErrorKind::invalid);
  FecPacket p;
  p.seqid = load_le32(datagram.data());
  p.type = load_le16(datagram.data() + 4);
  p.shard = datagram.subspan(kFecHeaderSize);
  if (p.type == kFecTypeParity) return p;
  if (p.type != kFecTypeData) return fail("fec: unknown packet type", ErrorKind::invalid);
  if (p.shard.size() < 2) return fail("fec: short data packet", ErrorKind::invalid);
  std::uint16_t size = load_le16(p.shard.data());
  if (size < 2 || size > p.shard.size()) return fail("fec: bad data size", ErrorKind::invalid);
  p.payload = p.shard.subspan(2, size - 2);
  return p;
}

std::vector<std::uint8_t> encoding_matrix(int data, int parity) {
  int total = data + parity;
  std::vector<std::uint8_t> v(static_cast<std::size_t>(total * data));
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) v[r * data + c] = gf_pow(static_cast<std::uint8_t>(r), c);
  std::vector<std::uint8_t> top(v.begin(), v.begin() + data * data);
  std::vector<std::uint8_t> inv(top.size());
  gf_invert_matrix(top.data(), inv.data(), data);  // rows 0..data-1 are distinct: invertible
  std::vector<std::uint8_t> out(v.size());
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) {
      std::uint8_t acc = 0;
      for (int i = 0; i < data; ++i) acc ^= gf_mul(v[r * data + i], inv[i * data + c]);
      out[r * data + c] = acc;
    }
  return out;
}

namespace {

// ISA-L's expanded parity rows, made once per shard layout and shared by every encoder.
std::shared_ptr<const std::vector<std::uint8_t>> parity_tables(int data, int parity) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::shared_ptr<const std::vector<std::uint8_t>>> made;
  std::lock_guard lock(mu);
  auto& t = made[{data, parity}];
  if (!t) {
    auto m = encoding_matrix(data, parity);
    std::vector<std::uint8_t> tables(static_cast<std::size_t>(32 * data * parity));
    ec_init_tables(data, parity, m.data() + data * data, tables.data());
    t = std::make_shared<const std::vector<std::uint8_t>>(std::move(tables));
  }
  return t;
}

// The data packet being sent: a thread's encoders take turns in it.
struct FrameBuffer {
  std::vector<std::uint8_t> bytes;
};

}  // namespace

FecEncoder::FecEncoder(int data, int parity, std::uint32_t first_seqid)
    : data_(data),
      parity_(parity),
      next_(first_seqid),
      wrap_(0xFFFFFFFFu / static_cast<std::uint32_t>(data + parity) *
            static_cast<std::uint32_t>(data + parity)),
      parity_packets_(static_cast<std::size_t>(parity)),
      tables_(parity_tables(data, parity)) {}

FecEncoder::~FecEncoder() {
  for (auto& p : parity_packets_) give_spare(std::move(p));
}

void FecEncoder::encode(std::span<const std::uint8_t> kcp, const Emit& emit) {
  // Taken out of the thread's slot while in use, so an emit that encodes again (another
  // connection's packet) cannot overwrite it.
  auto& slot = datagram::thread_scratch<FrameBuffer>().bytes;
  std::vector<std::uint8_t> frame = std::move(slot);
  frame.resize(kFecDataHeaderSize + kcp.size());
  store_le32(frame.data(), next_++);
  store_le16(frame.data() + 4, kFecTypeData);
  store_le16(frame.data() + 6, static_cast<std::uint16_t>(kcp.size() + 2));
  std::memcpy(frame.data() + kFecDataHeaderSize, kcp.data(), kcp.size());
  emit(frame);

  // Each data packet adds its share to the parity as it goes, so a group's data packets need
  // not be kept until its end. Shorter packets count as zero-padded: the bytes they do not
  // reach stay as the others made them.
  std::array<std::uint8_t*, kMaxShards> dst;
  for (int i = 0; i < parity_; ++i) {
    auto& p = parity_packets_[static_cast<std::size_t>(i)];
    if (count_ == 0) p.clear();  // a group's parity starts from zero
    if (p.capacity() < frame.size()) {
      if (p.capacity() == 0) {
        p = take_spare(frame.size());
      } else {
        std::vector<std::uint8_t> larger;  // exactly: resize() alone would double it
        larger.reserve(frame.size());
        larger.assign(p.begin(), p.end());
        give_spare(std::move(p));
        p = std::move(larger);
      }
    }
    if (p.size() < frame.size()) p.resize(frame.size(), 0);
    dst[static_cast<std::size_t>(i)] = p.data() + kFecHeaderSize;
  }
  ec_encode_data_update(static_cast<int>(frame.size() - kFecHeaderSize), data_, parity_, count_,
                        const_cast<std::uint8_t*>(tables_->data()),  // ISA-L only reads them
                        frame.data() + kFecHeaderSize, dst.data());
  slot = std::move(frame);
  if (++count_ < data_) return;

  for (auto& p : parity_packets_) {
    store_le32(p.data(), next_);
    store_le16(p.data() + 4, kFecTypeParity);
    // Only a parity packet ends a group, so wrapping here keeps the groups aligned.
    next_ = (next_ + 1) % wrap_;
    emit(p);
  }
  count_ = 0;
  // Between groups an encoder holds no packet: an idle tunnel keeps nothing here.
  for (auto& p : parity_packets_) give_spare(std::move(p));
}

FecDecoder::FecDecoder(int data, int parity)
    : data_(data), parity_(parity), matrix_(encoding_matrix(data, parity)) {}

void FecDecoder::evict_oldest() {
  auto it = groups_.find(order_.front());
  order_.erase(order_.begin());
  if (it == groups_.end()) return;
  if (!it->second.done && it->second.data_count < data_) ++counters_.short_groups;
  release(it->second);
  groups_.erase(it);
}

void FecDecoder::decode(const FecPacket& packet, const Deliver& deliver) {
  const auto n = static_cast<std::uint32_t>(data_ + parity_);
  const std::uint32_t id = packet.seqid / n;
  const auto index = static_cast<std::size_t>(packet.seqid % n);
  const bool is_data = index < static_cast<std::size_t>(data_);
  // A type that disagrees with the position belongs to another shard layout: not ours.
  if (is_data != (packet.type == kFecTypeData)) return;
  if (!is_data) ++counters_.parity_packets;

  auto [it, fresh] = groups_.try_emplace(id);
  Group& g = it->second;
  if (fresh) {
    order_.push_back(id);
    if (kept_shards.load(std::memory_order_relaxed) >= kKeptShardBudget) {
      g.done = true;  // not kept: KCP resends what this group loses
      ++counters_.unkept_groups;
    } else {
      g.shards.resize(n);
      g.present.assign(n, false);
    }
  }
  if (!g.done && !g.present[index]) {
    g.present[index] = true;
    if (g.shards[index].capacity() == 0) g.shards[index] = take_spare(packet.shard.size());
    g.shards[index].assign(packet.shard.begin(), packet.shard.end());
    kept_shards.fetch_add(1, std::memory_order_relaxed);
    ++g.kept;
    ++g.count;
    if (is_data) ++g.data_count;
    if (g.data_count == data_) {
      g.done = true;
      release(g);
    } else if (g.count >= data_) {
      recover(g, deliver);
    }
  }
  while (order_.size() > kMaxGroups) evict_oldest();
}

void FecDecoder::recover(Group& g, const Deliver& deliver) {
  g.done = true;
  std::size_t len = 0;
  std::vector<int> have;
  for (int i = 0; i < data_ + parity_ && static_cast<int>(have.size()) < data_; ++i)
    if (g.present[static_cast<std::size_t>(i)]) have.push_back(i);
  for (int i : have) len = std::max(len, g.shards[static_cast<std::size_t>(i)].size());

  std::vector<std::uint8_t> sub(static_cast<std::size_t>(data_ * data_));
  for (int r = 0; r < data_; ++r)
    std::memcpy(&sub[static_cast<std::size_t>(r * data_)],
                &matrix_[static_cast<std::size_t>(have[static_cast<std::size_t>(r)] * data_)],
                static_cast<std::size_t>(data_));
  std::vector<std::uint8_t> inv(sub.size());
  std::vector<int> missing;
  for (int i = 0; i < data_; ++i)
    if (!g.present[static_cast<std::size_t>(i)]) missing.push_back(i);
  if (gf_invert_matrix(sub.data(), inv.data(), data_) != 0 || len == 0) {
    counters_.errors += missing.size();
    release(g);
    return;
  }

  // Each missing data shard is a row of the inverse applied to the shards we hold.
  std::vector<std::uint8_t> rows;
  for (int m : missing)
    rows.insert(rows.end(), inv.begin() + m * data_, inv.begin() + (m + 1) * data_);
  const int k = data_;
  const int nm = static_cast<int>(missing.size());
  std::vector<std::uint8_t> tables(static_cast<std::size_t>(32 * k * nm));
  ec_init_tables(k, nm, rows.data(), tables.data());
  std::vector<std::uint8_t*> src;
  for (int i : have) {
    auto& s = g.shards[static_cast<std::size_t>(i)];
    s.reserve(len);  // exactly, not doubled: the buffer goes on to the spares
    s.resize(len, 0);
    src.push_back(s.data());
  }
  std::vector<std::vector<std::uint8_t>> out(missing.size(), std::vector<std::uint8_t>(len));
  std::vector<std::uint8_t*> dst;
  for (auto& o : out) dst.push_back(o.data());
  ec_encode_data(static_cast<int>(len), k, nm, tables.data(), src.data(), dst.data());

  for (auto& o : out) {
    std::uint16_t size = len >= 2 ? load_le16(o.data()) : 0;
    if (size < 2 || size > len) {
      ++counters_.errors;
      continue;
    }
    ++counters_.recovered;
    deliver(std::span<const std::uint8_t>(o).subspan(2, size - 2u));
  }
  release(g);
}

void FecDecoder::release(Group& g) {
  for (auto& shard : g.shards) give_spare(std::move(shard));
  g.shards.clear();
  g.shards.shrink_to_fit();
  kept_shards.fetch_sub(g.kept, std::memory_order_relaxed);
  g.kept = 0;
}

FecDecoder::~FecDecoder() {
  for (auto& [id, g] : groups_) release(g);
}

}  // namespace zarvex::transport::kcp
