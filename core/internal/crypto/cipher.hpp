// The XOR key stream that hides everything on a node connection after the clear-text
// handshake request. Byte i of the stream is key[i mod L] ^ (i mod 256), 256 * L bytes long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zarvex::crypto {

// Keys shorter than this are extended with zero bytes.
inline constexpr std::size_t kMinKeySize = 16;

// XORs n bytes of src into dst, a wide block at a time.
void xor_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

class Cipher {
 public:
  // The tunnel client passes the 16 random handshake bytes. An empty key means the built-in
  // fallback key.
  explicit Cipher(std::span<const std::uint8_t> key);

  // XORs data with the stream from the current position on, and advances the position.
  void xor_in_place(std::span<std::uint8_t> data);
  // A copy of data XORed from stream position 0; the position is untouched. Deciphering is
  // the same operation. Used for the handshake messages only.
  std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> data) const;
  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> data) const {
    return encrypt(data);
  }
  // A cipher sharing this key stream, at position 0.
  Cipher clone() const;
  void reset() { pos_ = 0; }

  std::int64_t pos() const { return pos_; }
  std::span<const std::uint8_t> key() const { return *key_; }
  // The stored stream: one period of it, then a window of whole periods.
  std::span<const std::uint8_t> key_stream() const { return *stream_; }

 private:
  Cipher() = default;
  void xor_from(std::int64_t pos, std::span<std::uint8_t> data) const;

  std::shared_ptr<const std::vector<std::uint8_t>> key_;
  std::shared_ptr<const std::vector<std::uint8_t>> stream_;  // one period, then a window
  std::size_t period_ = 0;
  std::int64_t pos_ = 0;  // stream position of the next byte; only grows
};

// The 20-byte key used for an empty one (a build setting).
std::span<const std::uint8_t> fallback_key();

}  // namespace zarvex::crypto
