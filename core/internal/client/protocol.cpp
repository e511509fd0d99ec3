#include "core/internal/client/protocol.hpp"

#include <openssl/evp.h>

#include <msgpuck.h>

#include "core/internal/client/socks5/read_exact.hpp"

namespace zarvex::client {

namespace {

// MessagePack string header in its shortest form, as peers expect.
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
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
  out.reserve(48 + token.size());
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

Result<HandshakeResponse> parse_handshake_response(std::span<const std::uint8_t> payload) {
  const char* p = reinterpret_cast<const char*>(payload.data());
  const char* end = p + payload.size();
  const char* check = p;
  if (payload.empty() || mp_check(&check, end) != 0)
    return fail("msgpack: unexpected EOF", ErrorKind::invalid);
  if (mp_typeof(*p) != MP_MAP)
    return fail("msgpack: invalid code decoding map length", ErrorKind::invalid);
  HandshakeResponse r;
  std::uint32_t n = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (mp_typeof(*p) != MP_STR) {
      mp_next(&p);
      mp_next(&p);
      continue;
    }
    std::uint32_t klen = 0;
    const char* k = mp_decode_str(&p, &klen);
    std::string_view key(k, klen);
    if (key == "success") {
      if (mp_typeof(*p) == MP_BOOL) {
        r.success = mp_decode_bool(&p);
      } else if (mp_typeof(*p) == MP_NIL) {
        mp_decode_nil(&p);
      } else {
        return fail("msgpack: invalid code decoding bool", ErrorKind::invalid);
      }
    } else if (key == "message") {
      if (mp_typeof(*p) == MP_STR) {
        std::uint32_t len = 0;
        const char* s = mp_decode_str(&p, &len);
        r.message.assign(s, len);
      } else if (mp_typeof(*p) == MP_NIL) {
        mp_decode_nil(&p);
      } else {
        return fail("msgpack: invalid code decoding string", ErrorKind::invalid);
      }
    } else {
      mp_next(&p);
    }
  }
  return r;
}

boost::asio::awaitable<Result<void>> send_frame(transport::Connection& conn,
                                                std::span<const std::uint8_t> payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto r = co_await conn.write(len); !r) co_return fail(r.error());
  if (auto r = co_await conn.write(payload); !r) co_return fail(r.error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receive_frame(
    transport::Connection& conn) {
  std::uint8_t len[4];
  if (auto r = co_await socks5::read_exact(conn, len); !r) co_return fail(r.error());
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                    (std::uint32_t{len[2]} << 8) | len[3];
  if (n > kMaxFrameSize) co_return fail(fmt::format("数据包过大: {} 字节", n), ErrorKind::invalid);
  std::vector<std::uint8_t> payload(n);
  if (n > 0)
    if (auto r = co_await socks5::read_exact(conn, payload); !r) co_return fail(r.error());
  co_return payload;
}

}  // namespace zarvex::client
