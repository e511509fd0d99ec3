/*
 * Checks the cipher against a plain byte-by-byte computation of its key stream. The cases vary key
 * length, start position, data length and split points, since the cipher stores only part of the
 * stream and XORs it in wide blocks, and errors would show at those edges. To start at a given
 * position, a test first runs a throwaway buffer of that length through xor_in_place(), as the
 * class has no way to seek. The remaining tests cover the one-shot calls, cloning and reset.
 */
#include "core/internal/crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace zarvex::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The step of 7 is odd, so no value repeats within 256 bytes and every key made here has distinct
// bytes; a mix-up of key positions then shows. The default start gives 1, 8, 15 and so on.
Bytes iota_bytes(std::size_t n, std::uint8_t start = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * 7);
  return b;
}

// The stream's definition, byte by byte, as the reference for the wide XOR.
Bytes reference_xor(const Bytes& key, std::int64_t pos, Bytes data) {
  Bytes k = key;
  if (k.size() < 16) k.resize(16, 0);
  const std::size_t n = 256 * k.size();
  for (std::size_t j = 0; j < data.size(); ++j) {
    // With a 16-byte key n is 4096, so position 4097 gives i = 1 and the byte is XORed with k[1] ^
    // 1.
    std::size_t i = (static_cast<std::size_t>(pos) + j) % n;
    data[j] ^= static_cast<std::uint8_t>(k[i % k.size()] ^ (i % 256));
  }
  return data;
}

TEST(Cipher, KeyStreamFromTheKey) {
  struct Case {
    const char* title;
    Bytes key;
    std::size_t stream_size;  // 256 * L: where the position wraps
    Bytes stream_key;         // the key the stream is built from
    std::size_t stored;       // one period of lcm(L, 256) and a window of whole periods
  };
  const Bytes k16 = iota_bytes(16);
  const Bytes k20 = iota_bytes(20, 9);
  const Bytes k24 = iota_bytes(24, 4);
  Bytes k3_padded = {0xaa, 0xbb, 0xcc};
  k3_padded.resize(16, 0);
  const Bytes fallback(fallback_key().begin(), fallback_key().end());
  // The stored sizes follow from the key length. For 24 bytes, lcm(24, 256) is 768, and the
  // smallest multiple of it that reaches 1024 is 1536; for 20 bytes the period of 1280 is already
  // enough for the window.
  const Case cases[] = {
      {"16-byte key", k16, 4096, k16, 256 + 1024},
      {"3-byte key padded with zeros", {0xaa, 0xbb, 0xcc}, 4096, k3_padded, 256 + 1024},
      {"20-byte key", k20, 5120, k20, 1280 + 1280},
      {"24-byte key", k24, 6144, k24, 768 + 1536},
      {"empty key uses the fallback", {}, 5120, fallback, 1280 + 1280},
  };
  ASSERT_EQ(fallback.size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Cipher cipher(c.key);
    EXPECT_EQ(cipher.key_stream().size(), c.stored);
    EXPECT_TRUE(std::ranges::equal(cipher.key(), c.stream_key));
    EXPECT_EQ(cipher.pos(), 0);
    // Zeros XORed with the stream give the stream itself, over its end and past it.
    Bytes got(2 * c.stream_size + 3, 0);
    // For a 16-byte key this is 8195 bytes in one call, which the cipher works through as eight
    // windows of 1024 and a last piece of 3.
    cipher.xor_in_place(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::size_t j = i % c.stream_size;
      ASSERT_EQ(got[i],
                static_cast<std::uint8_t>(c.stream_key[j % c.stream_key.size()] ^ (j % 256)))
          << "byte " << i;
    }
  }
}

TEST(Cipher, PositionWrapsAtTheEndOfTheStream) {
  Cipher c(iota_bytes(16));
  Bytes first(1, 0);
  c.xor_in_place(first);
  Bytes skip(4095, 0);
  c.xor_in_place(skip);
  Bytes again(1, 0);
  c.xor_in_place(again);
  EXPECT_EQ(c.pos(), 4097);
  EXPECT_EQ(again[0], first[0]) << "byte 4096 uses stream byte 0";
}

// Every length and start around the wide blocks and the stream's end, against the
// byte-by-byte definition.
TEST(Cipher, WideXorMatchesByteByByte) {
  // The fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  const std::int64_t starts[] = {0,    1,    7,    31,   33,   255,  1279,  1280,
                                 4000, 4064, 4095, 4096, 5119, 8191, 123457};
  for (const Bytes& key : {iota_bytes(16, 3), iota_bytes(20, 5)}) {
    for (std::int64_t start : starts) {
      // Lengths up to 200 reach each block size and its leftovers: on the AVX2 path 191 bytes
      // split into 128, 32, 16, 8 and 7 single bytes.
      for (std::size_t len = 0; len <= 200; ++len) {
        Bytes data(len);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        Cipher c(key);
        Bytes skip(static_cast<std::size_t>(start));
        c.xor_in_place(skip);
        Bytes got = data;
        c.xor_in_place(got);
        ASSERT_EQ(got, reference_xor(key, start, data))
            << "key " << key.size() << " start " << start << " len " << len;
        ASSERT_EQ(c.pos(), start + static_cast<std::int64_t>(len));
      }
    }
  }
  // Long runs crossing the stream's end several times.
  for (const Bytes& key : {iota_bytes(16, 3), iota_bytes(20, 5)}) {
    // 15437 bytes are a whole number of windows plus 77 for both keys: 15 of 1024 for the 16-byte
    // key, 12 of 1280 for the 20-byte one.
    Bytes big(3 * 5120 + 77);
    for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    Cipher c(key);
    Bytes skip(100);
    c.xor_in_place(skip);
    Bytes got = big;
    c.xor_in_place(got);
    EXPECT_EQ(got, reference_xor(key, 100, big));
  }
}

TEST(Cipher, SplittingTheDataChangesNothing) {
  const Bytes key = iota_bytes(16);
  const Bytes data = iota_bytes(5000, 5);
  Cipher whole(key);
  Bytes expect = data;
  whole.xor_in_place(expect);
  // 0 and 5000 leave one part empty, 31 and 32 lie around a vector block, and 4095 to 4097 around
  // the 256 * L wrap.
  for (std::size_t split : {0u, 1u, 31u, 32u, 4095u, 4096u, 4097u, 5000u}) {
    Cipher c(key);
    Bytes got = data;
    c.xor_in_place(std::span(got).first(split));
    c.xor_in_place(std::span(got).subspan(split));
    EXPECT_EQ(got, expect) << "split at " << split;
  }
}

TEST(Cipher, XorTwiceAndEncryptTwiceRestore) {
  const Bytes key = iota_bytes(16);
  const Bytes data = iota_bytes(1000, 11);
  // Two ciphers are needed because each XOR advances its own position: a second pass with the
  // first would start at 1000 and not restore the data.
  Cipher a(key), b(key);
  Bytes x = data;
  a.xor_in_place(x);
  EXPECT_NE(x, data);
  b.xor_in_place(x);
  EXPECT_EQ(x, data);

  Cipher c(key);
  Bytes skip(10);
  c.xor_in_place(skip);
  auto once = c.encrypt(data);
  EXPECT_EQ(once, reference_xor(key, 0, data)) << "encrypt starts at position 0";
  EXPECT_EQ(c.decrypt(once), data);
  EXPECT_EQ(c.pos(), 10) << "encrypt leaves the position alone";
  EXPECT_TRUE(c.encrypt({}).empty());
}

TEST(Cipher, CloneSharesTheStreamAtPositionZero) {
  Cipher c(iota_bytes(16));
  Bytes skip(99);
  c.xor_in_place(skip);
  Cipher d = c.clone();
  EXPECT_EQ(d.pos(), 0);
  // Equal addresses show that the clone points at the same stored stream and did not build its
  // own.
  EXPECT_EQ(d.key_stream().data(), c.key_stream().data());
  EXPECT_EQ(c.pos(), 99);
  c.reset();
  EXPECT_EQ(c.pos(), 0);
}

}  // namespace
}  // namespace zarvex::crypto
