/*
 * Seals text into a base64 body with AES-256-GCM and opens such bodies again. The bytes under the
 * base64 are nonce, ciphertext and tag, in that order; seal writes this layout and open takes it
 * apart, both through new_cipher. They report a failure as a step plus a description, and
 * seal_or_fail and open_or_fail put the caller's own wording for that step in front. The strict
 * base64 and hex decoders stand beside them, and decode_key turns hex text into the key that both
 * directions need.
 */
#include "desktop/backend/sealed_body.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>

#include "desktop/text/utf8.hpp"

namespace quorvane::backend {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, '=' included, so callers have to deal with padding
// first.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string openssl_error(std::string_view fallback) {
  // Takes the oldest queued error and drops the rest, so a later failure on this thread does not
  // report a leftover of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A fresh context per use: the codec keeps no state between calls.
Ctx new_cipher(const Key& key, const std::uint8_t* nonce, bool encrypt, std::string& error) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    error = openssl_error("cannot allocate a cipher context");
    return nullptr;
  }
  // The order matters: choose the cipher, set the nonce length, and only then load key and nonce,
  // because the length decides how many nonce bytes are read. The nonce pointer must therefore
  // have kNonceSize bytes behind it.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    error = openssl_error("cannot set up AES-256-GCM");
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four symbols for each started group of three bytes: 28 bytes give 30 / 3 * 4 = 40.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes; the top one needs no
    // mask, as nothing lies above it.
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // The two bytes "Ma" are 0x4D6100 here, giving indexes 19, 22 and 4, so the output is "TWE=".
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Written by hand: OpenSSL's decoders accept whitespace, missing padding and stray bits,
// and the backend format admits only the canonical form.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Symbols first, so a bad character is named before a bad length.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++pad;
      continue;
    }
    // Once a '=' has been seen, even a valid symbol is refused, so padding can stand only at the
    // end.
    if (base64_value(c) < 0 || pad > 0)
      return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  if (pad > 2) return fail("Invalid padding");
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int n = 0;
    for (int k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      v[k] = c == '=' ? 0 : base64_value(c);
      // As padding comes last, n ends as the number of real symbols in the group: 2, 3 or 4 of
      // them carry 1, 2 or 3 bytes.
      if (c != '=') n = k + 1;
    }
    if (n < 4 && i + 4 != text.size()) return fail("Invalid padding");
    if (n < 2) return fail("Invalid padding");
    std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Two symbols hold 12 bits but only 8 are data, so the other 4 must be zero. "TQ==" decodes to
    // "M"; "TR==" would give the same byte with a stray bit set and is refused, which leaves one
    // spelling per value.
    if (n == 2 && (bits & 0xFFFF) != 0)
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned char>(text[i + 1]), i + 1));
    // Three symbols hold 18 bits for 16 of data, so the last 2 must be zero: "TWE=" passes and
    // "TWF=" does not.
    if (n == 3 && (bits & 0xFF) != 0)
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned char>(text[i + 2]), i + 2));
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (n >= 3) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (n == 4) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

// Takes both letter cases but no prefix or spaces. Unlike base64_decode it checks the length
// first, so an odd-sized text is reported as such even if it also holds a bad character.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked before either is used, so the message gives the exact position: "4g"
    // fails at position 1.
    for (std::size_t k = i; k < i + 2; ++k)
      if (digit(text[k]) < 0)
        return fail(fmt::format("Invalid character {:?} at position {}",
                                std::string(1, text[k]), k));
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  }
  return out;
}

// Has three outcomes for callers to tell apart: hex_error set for unreadable hex, no key but a
// byte_count for a wrong size, or the key itself. Test hex_error first, since byte_count is not
// filled in that case.
KeyResult decode_key(std::string_view hex) {
  KeyResult r;
  auto bytes = hex_decode(hex);
  if (!bytes) {
    r.hex_error = bytes.error();
    return r;
  }
  r.byte_count = bytes->size();
  if (bytes->size() == kKeySize) {
    r.key.emplace();
    std::copy(bytes->begin(), bytes->end(), r.key->begin());
  }
  return r;
}

// On false the contents of out must not be used.
bool random_bytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

SealResult seal(const Key& key, std::string_view plaintext) {
  SealResult r;
  // GCM ciphertext is as long as its plaintext, so the size of the whole body is known before
  // encrypting.
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  // The nonce goes straight to the front of the output, where new_cipher reads it below. It has to
  // be fresh for each call: using one twice with the same key breaks GCM's secrecy and its tag.
  if (!random_bytes(std::span(out.data(), kNonceSize))) {
    r.error = {CodecStep::encrypt, "the secure random source failed"};
    return r;
  }
  std::string error;
  Ctx ctx = new_cipher(key, out.data(), true, error);
  if (!ctx) {
    r.error = {CodecStep::cipher, error};
    return r;
  }
  int len = 0, tail = 0;
  auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  // The tag exists only after the final step, so it is fetched last and placed right behind the
  // ciphertext. The && chain stops at the first call that fails.
  if (EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, in,
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    r.error = {CodecStep::encrypt, openssl_error("aead::Error")};
    return r;
  }
  r.body = base64_encode(out);
  return r;
}

OpenResult open(const Key& key, std::string_view body) {
  OpenResult r;
  auto bytes = base64_decode(body);
  if (!bytes) {
    r.error = {CodecStep::base64, bytes.error()};
    return r;
  }
  // Too short means that not even the nonce fits. A body that has a nonce but less than a full tag
  // fails further down as a decryption error.
  if (bytes->size() < kNonceSize) {
    r.error = {CodecStep::too_short, {}};
    return r;
  }
  std::string error;
  Ctx ctx = new_cipher(key, bytes->data(), false, error);
  if (!ctx) {
    r.error = {CodecStep::cipher, error};
    return r;
  }
  const std::size_t rest = bytes->size() - kNonceSize;
  if (rest < kTagSize) {
    r.error = {CodecStep::decrypt, "aead::Error"};
    return r;
  }
  // May be zero: a body of just nonce and tag is the sealed form of an empty text.
  const std::size_t clen = rest - kTagSize;
  std::string plain(clen, '\0');
  int len = 0, tail = 0;
  const std::uint8_t* ct = bytes->data() + kNonceSize;
  std::uint8_t tag[kTagSize];
  std::copy(ct + clen, ct + rest, tag);
  auto* pout = reinterpret_cast<unsigned char*>(plain.data());
  // The tag has to be set before the final call, because that call compares it. Until it returns 1
  // the bytes in plain are unverified, so they stay local and are dropped on failure.
  if (EVP_DecryptUpdate(ctx.get(), pout, &len, ct, static_cast<int>(clen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pout + len, &tail) != 1) {
    // The queue is emptied because the fixed text is reported instead; a leftover entry could show
    // up in a later openssl_error.
    ERR_clear_error();
    r.error = {CodecStep::decrypt, "aead::Error"};
    return r;
  }
  // Checked only after the tag has matched, so a wrong key or altered body shows up as a
  // decryption failure, not as bad UTF-8.
  if (auto bad = text::utf8_error(plain)) {
    r.error = {CodecStep::utf8, *bad};
    return r;
  }
  r.plaintext = std::move(plain);
  return r;
}

Result<std::string> seal_or_fail(const Key& key, std::string_view plaintext,
                                 const SealTexts& texts) {
  auto r = seal(key, plaintext);
  if (r.body) return std::move(*r.body);
  // A failure of the random source carries the encrypt step, so it gets the encrypt wording as
  // well.
  const std::string_view prefix = r.error.step == CodecStep::cipher ? texts.cipher : texts.encrypt;
  return fail(std::string(prefix) + r.error.description);
}

Result<std::string> open_or_fail(const Key& key, std::string_view body, const OpenTexts& texts) {
  auto r = open(key, body);
  if (r.plaintext) return std::move(*r.plaintext);
  const std::map<CodecStep, std::string_view> prefixes = {{CodecStep::base64, texts.base64},
                                                          {CodecStep::too_short, texts.too_short},
                                                          {CodecStep::cipher, texts.cipher},
                                                          {CodecStep::utf8, texts.utf8}};
  // The decrypt step is left out of the map and falls back to texts.decrypt. For too_short the
  // description is empty, so the caller's text stands alone.
  const auto it = prefixes.find(r.error.step);
  return fail(std::string(it != prefixes.end() ? it->second : texts.decrypt) + r.error.description);
}

}  // namespace quorvane::backend
