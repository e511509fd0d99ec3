/*
 * Reads WebSocket frames from a server piece by piece and builds the masked frames a client sends.
 * For reading, prepare() says where the next bytes should land, commit() records how many came,
 * and next() hands out payload or a control frame, or asks for more input. The three share the
 * stash between head_ and tail_ and remaining_, the payload still owed by the current data frame.
 * For writing, next_mask() supplies the key that goes into client_frame_header() and apply_mask().
 */
#include "core/internal/transport/ws/ws_frame.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zarvex::transport::ws {

namespace {

std::unexpected<FrameReader::Violation> violation(std::string text,
                                                  std::uint16_t code = kCloseProtocolError,
                                                  ErrorKind kind = ErrorKind::other) {
  return std::unexpected(FrameReader::Violation{code, Error(std::move(text), kind)});
}

// Codes a peer may send (RFC 6455 §7.4): the defined ones and the registered and private
// ranges above; 1005 and 1006 are for reports only, never for the wire.
bool valid_close_code(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || c >= 3000;
}

}  // namespace

// A message's size adds up over its fragments, so it goes back to zero only when the final frame's
// payload has been consumed.
void FrameReader::end_of_frame_payload() {
  if (frame_final_) message_size_ = 0;
}

std::expected<FrameReader::Step, FrameReader::Violation> FrameReader::next(
    std::span<std::uint8_t> out) {
  for (;;) {
    if (remaining_ > 0) {
      if (stashed() == 0 || out.empty()) return Step{};
      // With 10 bytes left in the frame, 4 stashed and room for 64, this hands out 4 and leaves 6
      // for later calls.
      std::size_t n = std::min<std::uint64_t>({remaining_, stashed(), out.size()});
      std::memcpy(out.data(), stash_.data() + head_, n);
      head_ += n;
      remaining_ -= n;
      if (remaining_ == 0) end_of_frame_payload();
      return Step{Kind::data, n, 0, {}};
    }
    auto step = parse_header();
    // The header may have arrived with payload behind it, so the loop looks in the stash before
    // asking the caller for input.
    if (step && step->kind == Kind::need_input && remaining_ > 0) continue;  // a data frame began
    return step;
  }
}

// Between frames: reads the next header, and a control frame whole.
std::expected<FrameReader::Step, FrameReader::Violation> FrameReader::parse_header() {
  for (;;) {
    const std::uint8_t* h = stash_.data() + head_;
    std::size_t have = stashed();
    // A partial header consumes nothing: head_ stays put, and the next call parses again from the
    // same byte.
    if (have < 2) return Step{};
    const bool fin = h[0] & 0x80;
    const std::uint8_t op = h[0] & 0x0f;
    if (h[0] & 0x70)
      return violation(fmt::format("websocket: unexpected reserved bits 0x{:02x}", h[0] & 0x70));
    if (h[1] & 0x80) return violation("websocket: masked frame from the server");
    const bool control = op >= 8;
    if (op > 2 && op != 8 && op != 9 && op != 10)
      return violation(fmt::format("websocket: unknown opcode {}", op));
    std::uint64_t len = h[1] & 0x7f;
    if (control && !fin) return violation("websocket: control frame not final");
    if (control && len > 125) return violation("websocket: control frame length > 125");
    // A length of 126 means two more length bytes, 127 means eight; any smaller value is the
    // length itself. No mask key is counted, since masked frames were refused above.
    std::size_t header = len == 126 ? 4 : len == 127 ? 10 : 2;
    if (have < header) return Step{};
    if (len >= 126) {
      std::uint64_t v = 0;
      // Network byte order, highest byte first: 0x01 0x2c gives 300.
      for (std::size_t i = 2; i < header; ++i) v = v << 8 | h[i];
      if (v >> 63) return violation("websocket: frame length with the top bit set");
      len = v;
    }

    if (control) {
      if (have < header + len) return Step{};
      // A view into the stash, not a copy: it must be used before the next prepare(), which moves
      // the stash and lets new bytes overwrite it.
      std::span<const std::uint8_t> payload(h + header, len);
      head_ += header + len;
      if (op == 9) return Step{Kind::ping, 0, 0, payload};
      if (op == 10) return Step{Kind::pong, 0, 0, payload};
      // A close frame without a code is legal and is reported as 1005, which stands for "no
      // status".
      if (len == 0) return Step{Kind::close, 0, 1005, {}};
      if (len == 1) return violation("websocket: close frame with a 1-byte payload");
      std::uint16_t code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
      if (!valid_close_code(code)) return violation(fmt::format("websocket: invalid close code {}", code));
      return Step{Kind::close, 0, code, payload.subspan(2)};
    }

    // Control frames returned above, so they can come between the fragments of a message without
    // touching in_message_ or its size.
    if (op == 0 && !in_message_) return violation("websocket: continuation after final message frame");
    if (op != 0 && in_message_) return violation("websocket: message start before final message frame");
    std::uint64_t so_far = op == 0 ? message_size_ : 0;
    // Subtracts rather than adds, so a huge length cannot overflow. With a limit of 100 and 60 so
    // far, a frame of 50 fails because 60 > 50. The limit is checked on the header, before the
    // payload is read.
    if (len > max_message_ || so_far > max_message_ - len)
      return violation("websocket: read limit exceeded", kCloseTooBig, ErrorKind::invalid);
    head_ += header;
    message_size_ = so_far + len;
    in_message_ = !fin;
    frame_final_ = fin;
    remaining_ = len;
    if (len > 0) return Step{};  // the caller's next() hands out the payload
    end_of_frame_payload();  // an empty frame: nothing to hand out
  }
}

FrameReader::Target FrameReader::prepare(std::span<std::uint8_t> out) {
  // Moves the unread bytes to the front so the free space is one piece at the end. This ends the
  // life of control payloads handed out earlier.
  if (head_ > 0) {
    std::memmove(stash_.data(), stash_.data() + head_, stashed());
    tail_ -= head_;
    head_ = 0;
  }
  Target t;
  // Payload can skip the stash only when none of it is stashed, or bytes would be delivered out of
  // order. With 100 left and room for 400, the target is 100 bytes of `out` and then the stash;
  // with 1000 left, it is 400 bytes of `out` alone.
  if (remaining_ > 0 && stashed() == 0) {
    t.payload = out.first(std::min<std::uint64_t>(out.size(), remaining_));
    // Only what follows the frame belongs in the stash; its own bytes go to `out` alone.
    if (t.payload.size() < remaining_) {
      target_payload_ = t.payload.size();
      return t;
    }
  }
  t.stash = std::span(stash_).subspan(tail_);
  target_payload_ = t.payload.size();
  return t;
}

std::size_t FrameReader::commit(std::size_t n) {
  // Counts on the read having filled the payload part before the stash: of 130 bytes with a
  // payload target of 100, the last 30 extend tail_.
  std::size_t payload = std::min(n, target_payload_);
  target_payload_ = 0;
  tail_ += n - payload;
  if (payload > 0) {
    remaining_ -= payload;
    if (remaining_ == 0) end_of_frame_payload();
  }
  return payload;
}

FrameHeader client_frame_header(Opcode op, std::uint64_t size, std::uint32_t mask) {
  FrameHeader h;
  auto& b = h.bytes;
  // The top bit marks the frame final, so each message goes out as a single frame. In the second
  // byte the same bit says that a mask follows.
  b[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  std::size_t at = 2;
  if (size < 126) {
    b[1] = static_cast<std::uint8_t>(0x80 | size);
  } else if (size < 65536) {
    // A size of 300 is written as 126, 1, 44, since 1 * 256 + 44 = 300; the header with its mask
    // is then 8 bytes.
    b[1] = 0x80 | 126;
    b[2] = static_cast<std::uint8_t>(size >> 8);
    b[3] = static_cast<std::uint8_t>(size);
    at = 4;
  } else {
    b[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    at = 10;
  }
  // Copied in memory order, without a byte swap, because apply_mask() takes its key bytes from
  // memory the same way.
  std::memcpy(b.data() + at, &mask, 4);
  h.size = at + 4;
  return h;
}

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Every byte a client sends is masked: 32-byte registers, four a turn, where the CPU has them.
// Returns how many bytes it masked, a multiple of 32, so the mask's phase carries on.
__attribute__((target("avx2"))) std::size_t mask_avx2(std::uint8_t* p, std::size_t n,
                                                      std::uint32_t mask) {
  const __m256i m = _mm256_set1_epi32(static_cast<int>(mask));
  auto* v = reinterpret_cast<__m256i*>(p);
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128, v += 4) {
    // Unaligned loads and stores, as the payload may start at any address.
    __m256i a0 = _mm256_xor_si256(_mm256_loadu_si256(v), m);
    __m256i a1 = _mm256_xor_si256(_mm256_loadu_si256(v + 1), m);
    __m256i a2 = _mm256_xor_si256(_mm256_loadu_si256(v + 2), m);
    __m256i a3 = _mm256_xor_si256(_mm256_loadu_si256(v + 3), m);
    _mm256_storeu_si256(v, a0);
    _mm256_storeu_si256(v + 1, a1);
    _mm256_storeu_si256(v + 2, a2);
    _mm256_storeu_si256(v + 3, a3);
  }
  for (; i + 32 <= n; i += 32, ++v)
    _mm256_storeu_si256(v, _mm256_xor_si256(_mm256_loadu_si256(v), m));
  // Clears the upper register halves, which otherwise can slow down SSE code that runs afterwards.
  _mm256_zeroupper();
  return i;
}

const bool g_mask_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

// Masks in place, starting at the key's first byte, so a payload masked in parts must be cut at
// multiples of 4. Of 45 bytes, AVX2 takes 32, the 8-byte loop 8 and the last loop 5; without AVX2
// the 8-byte loop takes 40. Applying the same mask again restores the bytes.
void apply_mask(std::span<std::uint8_t> bytes, std::uint32_t mask) {
  std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (g_mask_avx2) i = mask_avx2(p, n, mask);
#endif
  std::uint64_t wide = std::uint64_t{mask} << 32 | mask;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= wide;
    std::memcpy(p + i, &v, 8);
  }
  std::uint8_t key[4];
  std::memcpy(key, &mask, 4);
  // Both loops before stop at a multiple of 8, so i % 4 starts at 0 and the key stays in step.
  for (; i < n; ++i) p[i] ^= key[i % 4];
}

std::uint32_t next_mask() {
  // One CSPRNG call per 256 frames; each I/O thread keeps its own batch.
  thread_local std::array<std::uint32_t, 256> batch;
  thread_local std::size_t left = 0;
  if (left == 0) {
    // On failure `left` is still 0, so the next call asks for fresh bytes instead of reusing old
    // masks.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(batch.data()), sizeof batch) != 1)
      throw std::runtime_error("websocket: no random bytes for the frame mask");
    left = batch.size();
  }
  // Served from the back, each entry once per fill.
  return batch[--left];
}

// gorilla/websocket's wording, which the node's operators know from its logs.
std::string close_text(std::uint16_t code, std::string_view reason) {
  const char* name = nullptr;
  switch (code) {
    case 1000: name = "normal"; break;
    case 1001: name = "going away"; break;
    case 1002: name = "protocol error"; break;
    case 1003: name = "unsupported data"; break;
    case 1005: name = "no status"; break;
    case 1006: name = "abnormal closure"; break;
    case 1007: name = "invalid payload data"; break;
    case 1008: name = "policy violation"; break;
    case 1009: name = "message too big"; break;
    case 1010: name = "mandatory extension missing"; break;
    case 1011: name = "internal server error"; break;
    case 1015: name = "TLS handshake error"; break;
  }
  // Code 1000 without a reason gives "websocket: close 1000 (normal)"; an unlisted code such as
  // 4000 with "bye" gives "websocket: close 4000: bye".
  std::string s = fmt::format("websocket: close {}", code);
  if (name) s += fmt::format(" ({})", name);
  if (!reason.empty()) s += fmt::format(": {}", reason);
  return s;
}

}  // namespace zarvex::transport::ws
