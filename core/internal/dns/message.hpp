// DNS messages (RFC 1035): a small codec shared by the fake DNS server and the UDP relay's
// local answer. We write our own rather than use ldns because both callers need only the
// header, questions and plain records, and want to reuse buffers on the hot path.
//
// Names are text in presentation form: labels joined by ".", fully qualified names end with
// ".", the root is ".". Inside a label "." and "\" are written "\." and "\\", and bytes
// outside the printable ASCII range as "\DDD" (three decimal digits), so any wire name
// survives a round trip through text. Letter case is kept.
//
// Reading follows compression pointers (each must point strictly backwards, so a loop cannot
// form); writing never compresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/result/result.hpp"

namespace zarvex::dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxNameLength = 255;  // wire form, the final zero byte included
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxMessageSize = 65535;

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t OPT = 41;
inline constexpr std::uint16_t HTTPS = 65;
inline constexpr std::uint16_t ANY = 255;
}  // namespace type

inline constexpr std::uint16_t kClassIN = 1;

namespace opcode {
inline constexpr std::uint8_t query = 0;
inline constexpr std::uint8_t notify = 4;
}  // namespace opcode

namespace rcode {
inline constexpr std::uint8_t no_error = 0;
inline constexpr std::uint8_t format_error = 1;
inline constexpr std::uint8_t server_failure = 2;
inline constexpr std::uint8_t name_error = 3;  // NXDOMAIN
inline constexpr std::uint8_t not_implemented = 4;
}  // namespace rcode

struct Header {
  std::uint16_t id = 0;
  bool qr = false;  // a response
  std::uint8_t opcode = 0;
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;
  bool ad = false;
  bool cd = false;
  std::uint8_t rcode = 0;
  // Section counts as read from the wire; encoding writes the sizes of the sections instead.
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;

  bool operator==(const Header&) const = default;
};

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;

  bool operator==(const Question&) const = default;
};

// rdata is kept as bytes. A PTR record's rdata is its target name in uncompressed wire form
// (compression in the input is undone while reading); other types are kept as they came.
struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;

  bool operator==(const Record&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool operator==(const Message&) const = default;
};

// The 12-byte header alone, counts included.
Result<Header> parse_header(std::span<const std::uint8_t> msg);
// A whole message. Bytes after the last record are ignored.
Result<Message> parse_message(std::span<const std::uint8_t> msg);
// The same into an existing message, reusing its storage (for a server's receive loop).
Result<void> parse_message(std::span<const std::uint8_t> msg, Message& out);

Result<std::vector<std::uint8_t>> encode_message(const Message& m);
// The same into out, replacing its contents and reusing its capacity.
Result<void> encode_message(const Message& m, std::vector<std::uint8_t>& out);

// A name in presentation form to its wire form, appended to out.
Result<void> encode_name(std::string_view text, std::vector<std::uint8_t>& out);

// The reply both fake DNS answerers start from: the query's ID; QR set; the query's opcode;
// RD and CD copied for a QUERY; AA and RA set; RCODE 0; the query's first question, when it
// has one. No other section is copied.
Message make_reply(const Message& query);
// The header-only reply to a query refused before it was read in full (RCODE rcode; ID,
// opcode, RD and CD as in make_reply; no sections).
Message make_reject(const Header& query, std::uint8_t rcode);

Record a_record(std::string name, std::uint32_t ttl, const std::array<std::uint8_t, 4>& addr);
Record aaaa_record(std::string name, std::uint32_t ttl, const std::array<std::uint8_t, 16>& addr);
Result<Record> ptr_record(std::string name, std::uint32_t ttl, std::string_view target);
// The target of a PTR record in presentation form.
Result<std::string> ptr_target(const Record& r);

// The type's mnemonic ("A", "AAAA", ...), or empty for a type without one here.
std::string_view type_name(std::uint16_t t);

}  // namespace zarvex::dns
