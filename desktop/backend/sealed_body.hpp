// The encrypted body every backend conversation travels in: Base64 (standard, padded) of a
// 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag. One format; the JSON-RPC and
// the encrypted HTTP modules wrap its failures in their own texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/result.hpp"

namespace quorvane::backend {

using records::fail;
using records::Result;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;

// Which step of sealing or opening failed, with the failing facility's own description.
enum class CodecStep { cipher, encrypt, base64, too_short, decrypt, utf8 };
struct CodecError {
  CodecStep step;
  std::string description;
};

struct SealResult {
  std::optional<std::string> body;
  CodecError error{CodecStep::cipher, {}};
};
struct OpenResult {
  std::optional<std::string> plaintext;
  CodecError error{CodecStep::cipher, {}};
};

SealResult seal(const Key& key, std::string_view plaintext);
OpenResult open(const Key& key, std::string_view body);

// The texts a caller puts in front of each step's failure; a step's own description follows.
struct SealTexts {
  std::string_view cipher, encrypt;
};
struct OpenTexts {
  std::string_view base64, too_short, cipher, utf8, decrypt;
};
// seal and open with every failure as the caller's text.
Result<std::string> seal_or_fail(const Key& key, std::string_view plaintext,
                                 const SealTexts& texts);
Result<std::string> open_or_fail(const Key& key, std::string_view body, const OpenTexts& texts);

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Canonical padded standard Base64 only: the length a multiple of four, padding exactly where
// the last group is short, zero leftover bits, nothing outside the alphabet. The error is the
// decoder's description.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Hex digits of either case, an even number of them.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The backend key from its hex text: the decoder's description when the text is not hex, or
// the byte count when it is not 32 bytes.
struct KeyResult {
  std::optional<Key> key;
  std::optional<std::string> hex_error;
  std::size_t byte_count = 0;
};
KeyResult decode_key(std::string_view hex);

// Fills the buffer from the operating system's secure random source; false when it cannot.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace quorvane::backend
