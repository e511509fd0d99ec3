#include "core/internal/transport/quic/engine_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zarvex::transport::quic {

namespace {

constexpr std::size_t kPage = 4096;
// Address space only: pages become memory when written. A connection that outgrows it
// (a long burst keeps many packets in flight) maps further blocks one by one.
constexpr std::size_t kReserve = 4 << 20;

// Before every block: where it came from and its size. 16 bytes keep the caller's pointer
// 16-byte aligned.
struct Header {
  std::uint32_t kind;
  std::uint32_t unused;
  std::size_t total;  // header included
};
static_assert(sizeof(Header) == 16);
enum : std::uint32_t { kHeap = 1, kRegion, kMapped };

Header* header_of(void* ptr) {
  return reinterpret_cast<Header*>(static_cast<std::uint8_t*>(ptr) - sizeof(Header));
}
void* user_of(Header* h, std::uint32_t kind, std::size_t total) {
  h->kind = kind;
  h->total = total;
  return reinterpret_cast<std::uint8_t*>(h) + sizeof(Header);
}

void* arena_malloc(std::size_t size, void* arena) {
  return static_cast<EngineArena*>(arena)->allocate(size);
}
void arena_free(void* ptr, void* arena) { static_cast<EngineArena*>(arena)->release(ptr); }
void* arena_calloc(std::size_t n, std::size_t size, void* arena) {
  return static_cast<EngineArena*>(arena)->allocate_zeroed(n, size);
}
void* arena_realloc(void* ptr, std::size_t size, void* arena) {
  return static_cast<EngineArena*>(arena)->reallocate(ptr, size);
}

// Regions of connections that ended, for the next ones. A first write to a page costs far
// more than the allocation (15-20 us a page here, a dozen pages per connection), and a new
// connection's ngtcp2 lays out its blocks as the last one did, so it writes mostly to pages
// that are already there. A few are kept, so an idle client keeps little.
struct Cached {
  std::uint8_t* base;
  std::size_t dirty;  // pages below may hold old bytes
};
constexpr std::size_t kCached = EngineArena::kKept;
std::mutex g_cache_mu;
std::array<Cached, kCached> g_cache;
std::size_t g_cached = 0;
std::atomic<std::size_t> g_live{0};

}  // namespace

std::size_t EngineArena::live() { return g_live.load(std::memory_order_relaxed); }

EngineArena::EngineArena() : mem_{this, arena_malloc, arena_free, arena_calloc, arena_realloc} {
  g_live.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(g_cache_mu);
    if (g_cached > 0) {
      base_ = g_cache[--g_cached].base;
      dirty_to_ = g_cache[g_cached].dirty;
      return;
    }
  }
  void* p = ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED) base_ = static_cast<std::uint8_t*>(p);  // else: a mapping per block
}

EngineArena::~EngineArena() {
  g_live.fetch_sub(1, std::memory_order_relaxed);
  if (!base_) return;
  {
    std::lock_guard lock(g_cache_mu);
    if (g_cached < kCached) {
      g_cache[g_cached++] = {base_, std::max(used_, dirty_to_)};
      return;
    }
  }
  ::munmap(base_, kReserve);
}

void* EngineArena::take(std::size_t total, bool& zero) {
  if (total < kPage) {
    auto* h = static_cast<Header*>(std::malloc(total));
    zero = false;
    return h ? user_of(h, kHeap, total) : nullptr;
  }
  const std::size_t bytes = (total + kPage - 1) / kPage * kPage;
  // A freed block of the same pages first (ngtcp2's pools come in a few fixed sizes).
  auto it = std::find_if(free_.begin(), free_.end(), [&](const Free& f) { return f.bytes == bytes; });
  if (it != free_.end()) {
    auto* h = reinterpret_cast<Header*>(it->at);
    zero = it->zero;
    *it = free_.back();
    free_.pop_back();
    return user_of(h, kRegion, bytes);
  }
  if (base_ && kReserve - used_ >= bytes) {
    auto* h = reinterpret_cast<Header*>(base_ + used_);
    zero = used_ >= dirty_to_;
    used_ += bytes;
    return user_of(h, kRegion, bytes);
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  zero = true;
  return user_of(static_cast<Header*>(p), kMapped, bytes);
}

void* EngineArena::allocate(std::size_t size) {
  if (size > SIZE_MAX - kPage) return nullptr;
  bool zero;
  return take(size + sizeof(Header), zero);
}

void* EngineArena::allocate_zeroed(std::size_t n, std::size_t size) {
  if (size != 0 && n > (SIZE_MAX - kPage) / size) return nullptr;
  bool zero;
  void* p = take(n * size + sizeof(Header), zero);
  // Leaving untouched pages alone keeps them out of memory.
  if (p && !zero) std::memset(p, 0, n * size);
  return p;
}

void* EngineArena::reallocate(void* ptr, std::size_t size) {
  if (!ptr) return allocate(size);
  if (size > SIZE_MAX - kPage) return nullptr;
  const std::size_t have = header_of(ptr)->total - sizeof(Header);
  void* p = allocate(size);
  if (!p) return nullptr;
  std::memcpy(p, ptr, std::min(have, size));
  release(ptr);
  return p;
}

void EngineArena::release(void* ptr) {
  if (!ptr) return;
  Header* h = header_of(ptr);
  switch (h->kind) {
    case kHeap:
      std::free(h);
      break;
    case kMapped:
      ::munmap(h, h->total);
      break;
    default:
      free_.push_back({reinterpret_cast<std::uint8_t*>(h), h->total, false});
  }
}

void EngineArena::trim() {
  // Neighbours go back in one call: each call costs every thread's view of the mapping.
  std::sort(free_.begin(), free_.end(), [](const Free& a, const Free& b) { return a.at < b.at; });
  for (std::size_t i = 0; i < free_.size();) {
    std::size_t j = i;
    std::uint8_t* end = free_[i].at;
    for (; j < free_.size() && free_[j].at == end; ++j) end += free_[j].bytes;
    ::madvise(free_[i].at, static_cast<std::size_t>(end - free_[i].at), MADV_DONTNEED);
    for (; i < j; ++i) free_[i].zero = true;
  }
}

}  // namespace zarvex::transport::quic
