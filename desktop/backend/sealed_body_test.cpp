// The encrypted body as both modules see it: format, tampering, malformed input, key texts.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "desktop/backend/encrypted_http.hpp"
#include "desktop/backend/jsonrpc_client.hpp"
#include "desktop/backend/sealed_body.hpp"

namespace quorvane::backend {
namespace {

// Holds bytes 0x00 to 0x1f in order, 64 digits for 32 bytes. The other key differs in its first
// byte alone, so a test that swaps them shows that one changed key byte is enough to fail
// decryption.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherHex = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Dereferences the decoded key unchecked, so the text must be valid hex for exactly 32 bytes. Bad
// key texts go through the client constructors instead.
Key key_of(const std::string& hex) {
  return *decode_key(hex).key;
}

// A body sealed by hand, so that a plaintext the codec would never be given can be tested.
std::string seal_bytes(const Key& key, std::string_view plain) {
  // Every byte starts as 7, and the first twelve keep that value and serve as the nonce. A
  // two-byte plaintext gives 12 + 2 + 16 = 30 bytes, laid out as nonce, ciphertext, tag.
  std::vector<std::uint8_t> out(kNonceSize + plain.size() + kTagSize, 7);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
  EVP_EncryptUpdate(ctx, out.data() + kNonceSize, &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // GCM adds no ciphertext here, but this step completes the tag, so it has to come before the tag
  // is fetched.
  EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return base64_encode(out);
}

std::string b64(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(SealedBody, RoundTripsWithAFreshNonceEveryTime) {
  const Key key = key_of(kHex);
  // Covers an empty text, one with multi-byte characters and a long one.
  for (std::string plain : {std::string(), std::string("{\"a\":\"中文\"}"), std::string(5000, 'x')}) {
    auto a = encrypt_payload(key, plain);
    auto b = encrypt_payload(key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Base64 turns each started group of three bytes into four characters. For 5000 characters
    // that is 5028 bytes, 1676 groups and 6704 characters.
    EXPECT_EQ(a->size(), (kNonceSize + plain.size() + kTagSize + 2) / 3 * 4);
    EXPECT_EQ(*decrypt_payload(key, *a), plain);
    EXPECT_EQ(*decrypt_payload(key, *b), plain);
  }
  EXPECT_EQ(encrypt_payload(key, "")->size(), 40u);
}

TEST(SealedBody, AnyChangedByteOrAnotherKeyFailsDecryption) {
  const Key key = key_of(kHex);
  const std::string body = *encrypt_payload(key, "{\"jsonrpc\":\"2.0\"}");
  auto raw = *base64_decode(body);
  // The loop flips one bit in every byte of nonce, ciphertext and tag, re-encoding each time so
  // that the Base64 stays valid and the failure comes from the authentication check.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto bent = raw;
    bent[i] ^= 0x01;
    auto r = decrypt_payload(key, base64_encode(bent));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().starts_with("解密失败: ")) << r.error();
  }
  auto r = decrypt_payload(key_of(kOtherHex), body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("解密失败: "));
}

TEST(SealedBody, MalformedBodiesFailAtTheirStepInBothLanguages) {
  const Key key = key_of(kHex);
  const auto rpc = *new_jsonrpc_client("https://backend.test", kHex);
  const std::string good = *encrypt_payload(key, "{}");
  struct Row {
    std::string title, body, english, chinese;
  };
  // Each row breaks one step. The good body is 30 bytes, or 40 characters, so cutting one leaves
  // 39, not a multiple of four. In "QR==" the R leaves the bits 0001 over. Eleven bytes cannot
  // hold a nonce, while 12 and 27 pass the length check and fail in decryption, so the "too short"
  // limit is the nonce size alone.
  const std::vector<Row> rows = {
      {"no padding", good.substr(0, good.size() - 1), "Failed to decode base64: ", "Base64解码失败: "},
      {"trailing line break", good + "\n", "Failed to decode base64: ", "Base64解码失败: "},
      {"url alphabet", "ab-_", "Failed to decode base64: ", "Base64解码失败: "},
      {"stray bits", "QR==", "Failed to decode base64: ", "Base64解码失败: "},
      {"empty", "", "Ciphertext too short", "密文太短"},
      {"11 bytes", b64(std::string(11, 'a')), "Ciphertext too short", "密文太短"},
      {"12 bytes", b64(std::string(12, 'a')), "Decryption failed: ", "解密失败: "},
      {"27 bytes", b64(std::string(27, 'a')), "Decryption failed: ", "解密失败: "},
      {"not UTF-8", seal_bytes(key, "\xff\xfe"), "Invalid UTF-8: ", "无效的UTF-8: "},
  };
  for (const auto& row : rows) {
    auto en = jsonrpc_decrypt(rpc, row.body);
    auto zh = decrypt_payload(key, row.body);
    ASSERT_FALSE(en) << row.title;
    ASSERT_FALSE(zh) << row.title;
    EXPECT_TRUE(en.error().starts_with(row.english)) << row.title << ": " << en.error();
    EXPECT_TRUE(zh.error().starts_with(row.chinese)) << row.title << ": " << zh.error();
    // This failure has no description after it, so the whole English text is compared and not just
    // its start.
    if (row.english == "Ciphertext too short") {
      EXPECT_EQ(en.error(), row.english);
    }
  }
  // The English module opens what the Chinese one seals: one format.
  EXPECT_EQ(*jsonrpc_decrypt(rpc, good), "{}");
  EXPECT_EQ(*decrypt_payload(key, *jsonrpc_encrypt(rpc, "[1]")), "[1]");
}

TEST(SealedBody, KeyTextsAreCheckedForHexAndLength) {
  struct Row {
    std::string title, hex, english, chinese;
  };
  // 62 and 66 digits are good hex for 31 and 33 bytes and reach the length check. 63 digits stop
  // earlier, at the odd count. The "zz" row keeps 64 digits, so only its characters are wrong.
  const std::vector<Row> rows = {
      {"62 digits", kHex.substr(0, 62), "Encryption key must be 32 bytes (64 hex characters)",
       "密钥长度必须为32字节，当前为31字节"},
      {"66 digits", kHex + "00", "Encryption key must be 32 bytes (64 hex characters)",
       "密钥长度必须为32字节，当前为33字节"},
      {"63 digits", kHex.substr(0, 63), "Failed to decode encryption key: Odd number of digits",
       "无效的十六进制密钥: Odd number of digits"},
      {"not hex", "zz" + kHex.substr(2), "Failed to decode encryption key: ", "无效的十六进制密钥: "},
  };
  for (const auto& row : rows) {
    auto en = new_jsonrpc_client("https://backend.test", row.hex);
    auto zh = new_encrypted_http_client(row.hex);
    ASSERT_FALSE(en) << row.title;
    ASSERT_FALSE(zh) << row.title;
    EXPECT_TRUE(en.error().starts_with(row.english)) << row.title << ": " << en.error();
    EXPECT_TRUE(zh.error().starts_with(row.chinese)) << row.title << ": " << zh.error();
  }
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(new_jsonrpc_client("https://backend.test", upper));
  // A missing key is accepted here and leaves the client without one, whereas a malformed key is
  // an error.
  auto keyless = new_encrypted_http_client(std::nullopt);
  ASSERT_TRUE(keyless);
  EXPECT_FALSE(keyless->key);
}

}  // namespace
}  // namespace quorvane::backend
