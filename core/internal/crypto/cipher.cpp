#include "core/internal/crypto/cipher.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "core/settings.hpp"

namespace zarvex::crypto {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Built at run time from the setting so the key's bytes are not one literal in the binary.
std::vector<std::uint8_t> decode_fallback_key() {
  std::string_view hex = settings::kCipherFallbackKeyHex;
  std::vector<std::uint8_t> key;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    key.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (key.empty()) key.assign(20, 0x5a);  // a broken setting must not give an empty stream
  return key;
}

}  // namespace

std::span<const std::uint8_t> fallback_key() {
  static const std::vector<std::uint8_t> key = decode_fallback_key();
  return key;
}

namespace {

// Fixed-size blocks through memcpy let GCC and clang use vector registers without assuming
// alignment; the tail goes a word and then a byte at a time. 16-byte blocks: the size every
// x86-64 register file has, so nothing spills to the stack.
void xor_generic(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  using Block = std::uint8_t __attribute__((vector_size(16)));
  while (n >= sizeof(Block)) {
    Block a, b;
    std::memcpy(&a, dst, sizeof a);
    std::memcpy(&b, src, sizeof b);
    a ^= b;
    std::memcpy(dst, &a, sizeof a);
    dst += sizeof a;
    src += sizeof a;
    n -= sizeof a;
  }
  while (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, dst, 8);
    std::memcpy(&b, src, 8);
    a ^= b;
    std::memcpy(dst, &a, 8);
    dst += 8;
    src += 8;
    n -= 8;
  }
  while (n-- > 0) *dst++ ^= *src++;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Every tunnel byte passes here: 32-byte registers, four blocks a turn, where the CPU has them.
__attribute__((target("avx2"))) void xor_avx2(std::uint8_t* dst, const std::uint8_t* src,
                                              std::size_t n) {
  auto* d = reinterpret_cast<__m256i*>(dst);
  auto* s = reinterpret_cast<const __m256i*>(src);
  for (; n >= 128; d += 4, s += 4, n -= 128) {
    __m256i a0 = _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_loadu_si256(s));
    __m256i a1 = _mm256_xor_si256(_mm256_loadu_si256(d + 1), _mm256_loadu_si256(s + 1));
    __m256i a2 = _mm256_xor_si256(_mm256_loadu_si256(d + 2), _mm256_loadu_si256(s + 2));
    __m256i a3 = _mm256_xor_si256(_mm256_loadu_si256(d + 3), _mm256_loadu_si256(s + 3));
    _mm256_storeu_si256(d, a0);
    _mm256_storeu_si256(d + 1, a1);
    _mm256_storeu_si256(d + 2, a2);
    _mm256_storeu_si256(d + 3, a3);
  }
  for (; n >= 32; ++d, ++s, n -= 32)
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_loadu_si256(s)));
  _mm256_zeroupper();  // the tail's SSE code would otherwise pay for the dirty upper halves
  xor_generic(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<const std::uint8_t*>(s), n);
}

using XorFn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t);
// Initialised before main, possibly before libgcc's own look at the CPU: ask it first.
const XorFn xor_impl = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? xor_avx2 : xor_generic;
}();
#endif

}  // namespace

void xor_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  xor_impl(dst, src, n);
#else
  xor_generic(dst, src, n);
#endif
}

// The stream repeats every lcm(L, 256) bytes, so only one period and a window past it are
// stored: a run of up to a window of bytes then never wraps, and since the window is a whole number
// of periods, the next run starts at the same place. A 16-byte key keeps 1280 bytes, not 4096.
Cipher::Cipher(std::span<const std::uint8_t> key) {
  if (key.empty()) key = fallback_key();
  std::vector<std::uint8_t> k(key.begin(), key.end());
  if (k.size() < kMinKeySize) k.resize(kMinKeySize, 0);
  const std::size_t period = std::lcm(k.size(), std::size_t{256});
  const std::size_t window = (1024 + period - 1) / period * period;
  std::vector<std::uint8_t> stream(period + window);
  for (std::size_t i = 0; i < stream.size(); ++i)
    stream[i] = static_cast<std::uint8_t>(k[i % k.size()] ^ (i % 256));
  key_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(k));
  stream_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(stream));
  period_ = period;
}

void Cipher::xor_from(std::int64_t pos, std::span<std::uint8_t> data) const {
  const std::size_t window = stream_->size() - period_;
  const std::uint8_t* at =
      stream_->data() + static_cast<std::size_t>(pos % static_cast<std::int64_t>(period_));
  for (std::size_t done = 0; done < data.size(); done += window)
    xor_bytes(data.data() + done, at, std::min(window, data.size() - done));
}

void Cipher::xor_in_place(std::span<std::uint8_t> data) {
  xor_from(pos_, data);
  pos_ += static_cast<std::int64_t>(data.size());
}

std::vector<std::uint8_t> Cipher::encrypt(std::span<const std::uint8_t> data) const {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  xor_from(0, out);
  return out;
}

Cipher Cipher::clone() const {
  Cipher c;
  c.key_ = key_;
  c.stream_ = stream_;
  c.period_ = period_;
  return c;
}

}  // namespace zarvex::crypto
