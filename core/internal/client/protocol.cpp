/*
 * Builds the client's two MessagePack messages and reads the node's handshake reply. The encoders
 * append bytes directly, so the entry count in a map header and the pairs written after it must be
 * changed together. On the reading side a Reader moves a cursor through the payload and checks
 * what is left before it takes bytes; parse_handshake_response() walks the reply's map with it,
 * keeps two keys and skips the rest.
 */
#include "core/internal/client/protocol.hpp"

#include <openssl/evp.h>

#include <optional>



namespace zarvex::client {

namespace {

// MessagePack string header in its shortest form, as peers expect.
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  // A 5-byte string gets the single header byte a5, one of 40 bytes gets d9 28, and one of 300
  // bytes gets da 01 2c.
  std::size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n < 256) {
    out.push_back(0xd9);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0xda);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xdb);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  out.insert(out.end(), s.begin(), s.end());
}

std::string base64(std::span<const std::uint8_t> in) {
  // Each started group of 3 bytes becomes 4 characters: 16 bytes give 4 * (18 / 3) = 24.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_handshake_request(std::string_view token,
                                                   std::span<const std::uint8_t> key) {
  std::vector<std::uint8_t> out;
  // With a 16-byte key everything but the token and its header takes 43 bytes, and that header
  // takes at most 5, so 48 avoids a reallocation.
  out.reserve(48 + token.size());
  // A map header with its count in the low four bits: two pairs follow.
  out.push_back(0x82);
  put_str(out, "token");
  put_str(out, token);
  put_str(out, "random_key");
  put_str(out, base64(key));
  return out;
}

std::vector<std::uint8_t> encode_target_info(const TargetInfo& t) {
  std::vector<std::uint8_t> out;
  out.reserve(48 + t.address.size());
  out.push_back(0x84);
  put_str(out, "address");
  put_str(out, t.address);
  put_str(out, "port");
  // The 16-bit form is used even for small ports: 80 is written as cd 00 50.
  out.push_back(0xcd);
  out.push_back(static_cast<std::uint8_t>(t.port >> 8));
  out.push_back(static_cast<std::uint8_t>(t.port));
  put_str(out, "command");
  out.push_back(0xcc);
  out.push_back(t.command);
  put_str(out, "protocol_type");
  out.push_back(0xcc);
  out.push_back(t.protocol_type);
  return out;
}

namespace {

// A bounds-checked MessagePack reader: enough to read the node's reply and skip anything
// else in it. (msgpuck's mp_check accepts some truncated values with huge counts.)
class Reader {
 public:
  // Borrows the bytes from p up to, not including, end; the payload must outlive the reader and
  // the views that str() returns.
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  // Compares with the bytes left instead of forming p_ + n, which could run past the buffer for a
  // large n from the input.
  bool has(std::size_t n) const { return static_cast<std::size_t>(end_ - p_) >= n; }
  std::optional<std::uint8_t> peek() const {
    if (p_ == end_) return std::nullopt;
    return *p_;
  }
  // Reads n bytes as a big-endian number, so 01 2c gives 300. When too few are left the cursor
  // does not move.
  std::optional<std::uint64_t> be(std::size_t n) {
    if (!has(n)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    return v;
  }
  bool skip(std::uint64_t n) {
    if (!has(n)) return false;
    p_ += n;
    return true;
  }
  // The length of a string header, or none when the next value is not a string.
  std::optional<std::uint64_t> str_len() {
    // Consumes only the header and leaves the cursor on the text. A value of another type is left
    // untouched, so the caller can still skip it.
    auto c = peek();
    if (!c) return std::nullopt;
    if ((*c & 0xe0) == 0xa0) {
      ++p_;
      return *c & 0x1f;
    }
    // Width of the length field that follows; 0 marks a byte that starts no string.
    std::size_t width = *c == 0xd9 ? 1 : *c == 0xda ? 2 : *c == 0xdb ? 4 : 0;
    if (!width) return std::nullopt;
    ++p_;
    return be(width);
  }
  std::optional<std::string_view> str() {
    auto n = str_len();
    if (!n || !has(*n)) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(p_), *n);
    p_ += *n;
    return s;
  }
  std::optional<std::uint64_t> map_len() {
    auto c = peek();
    if (!c) return std::nullopt;
    if ((*c & 0xf0) == 0x80) {
      ++p_;
      return *c & 0x0f;
    }
    std::size_t width = *c == 0xde ? 2 : *c == 0xdf ? 4 : 0;
    if (!width) return std::nullopt;
    ++p_;
    return be(width);
  }
  // Skips one value of any kind.
  bool skip_value(int depth = 0) {
    auto c = peek();
    // Recursion goes one level deeper per nested container, so the bound keeps a payload of
    // nothing but nested arrays from using up the stack. Depth 32 is still read, 33 is refused.
    if (!c || depth > 32) return false;
    std::uint8_t b = *c;
    // Values that are complete in one byte: small positive and negative integers, nil, false and
    // true.
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return skip(1);
    if ((b & 0xe0) == 0xa0 || b == 0xd9 || b == 0xda || b == 0xdb) {
      auto n = str_len();
      return n && skip(*n);
    }
    // Maps and arrays only set the count here and share the loop at the end; the other kinds
    // return from the switch.
    std::uint64_t count = 0;
    bool is_map = false;
    if ((b & 0xf0) == 0x80 || b == 0xde || b == 0xdf) {
      auto n = map_len();
      if (!n) return false;
      count = *n;
      is_map = true;
    } else if ((b & 0xf0) == 0x90 || b == 0xdc || b == 0xdd) {
      // Arrays have no helper like map_len(), so their first byte is stepped over here.
      ++p_;
      if ((b & 0xf0) == 0x90) {
        count = b & 0x0f;
      } else {
        auto n = be(b == 0xdc ? 2 : 4);
        if (!n) return false;
        count = *n;
      }
    } else {
      ++p_;
      switch (b) {
        case 0xc4: case 0xc5: case 0xc6: {  // bin
          auto n = be(b == 0xc4 ? 1 : b == 0xc5 ? 2 : 4);
          return n && skip(*n);
        }
        case 0xc7: case 0xc8: case 0xc9: {  // ext
          auto n = be(b == 0xc7 ? 1 : b == 0xc8 ? 2 : 4);
          // One more than the length, for the extension's type byte.
          return n && skip(*n + 1);
        }
        case 0xca: return skip(4);
        case 0xcb: return skip(8);
        case 0xcc: case 0xd0: return skip(1);
        case 0xcd: case 0xd1: return skip(2);
        case 0xce: case 0xd2: return skip(4);
        case 0xcf: case 0xd3: return skip(8);
        // Fixed-size extensions: the type byte plus 1, 2, 4, 8 or 16 bytes of data.
        case 0xd4: return skip(2);
        case 0xd5: return skip(3);
        case 0xd6: return skip(5);
        case 0xd7: return skip(9);
        case 0xd8: return skip(17);
        default: return false;  // 0xc1 is never used
      }
    }
    // Every element takes at least one byte: a count beyond what is left is a lie.
    if (!has(is_map ? count * 2 : count)) return false;
    // A map of 2 pairs holds 4 values. The count comes from at most 4 bytes, so doubling it cannot
    // overflow 64 bits.
    for (std::uint64_t i = 0; i < (is_map ? count * 2 : count); ++i)
      if (!skip_value(depth + 1)) return false;
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

Result<HandshakeResponse> parse_handshake_response(std::span<const std::uint8_t> payload) {
  Reader r(payload.data(), payload.data() + payload.size());
  auto truncated = [] { return fail("msgpack: unexpected EOF", ErrorKind::invalid); };
  // Tells an empty payload, reported as cut short, from one that begins with something other than
  // a map.
  if (!r.peek()) return truncated();
  auto n = r.map_len();
  if (!n) return fail("msgpack: invalid code decoding map length", ErrorKind::invalid);
  // The defaults stand for absent keys: a reply without "success" counts as a refusal. A nil value
  // changes nothing, and when a key is repeated the last value that is not nil wins.
  HandshakeResponse out;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = r.str();
    if (!key) {
      // A key that is not a string cannot be one of the two wanted, so both it and its value are
      // passed over.
      if (!r.skip_value() || !r.skip_value()) return truncated();
      continue;
    }
    auto c = r.peek();
    if (!c) return truncated();
    if (*key == "success") {
      if (*c == 0xc2 || *c == 0xc3) {
        out.success = *c == 0xc3;
        r.skip(1);
      } else if (*c == 0xc0) {
        r.skip(1);
      } else {
        return fail("msgpack: invalid code decoding bool", ErrorKind::invalid);
      }
    } else if (*key == "message") {
      if (*c == 0xc0) {
        r.skip(1);
      } else if (auto s = r.str()) {
        // Copied, because the view points into the payload, which the result may outlive.
        out.message.assign(*s);
      } else {
        return fail("msgpack: invalid code decoding string", ErrorKind::invalid);
      }
    } else if (!r.skip_value()) {
      return truncated();
    }
  }
  return out;
}

}  // namespace zarvex::client
