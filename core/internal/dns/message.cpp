/*
 * Converts DNS messages between wire bytes and the Message struct. Reading carries one offset from
 * the header through the questions and the three record sections: each reader takes the offset
 * where its item starts and returns the one just past it, or an error that ends the parse. Names
 * go through read_name and encode_name, which hold the escaping and length rules for questions,
 * records and PTR targets alike. Encoding appends to one vector in the same section order. Nothing
 * is kept between calls; any storage that is reused belongs to the caller.
 */
#include "core/internal/dns/message.hpp"

#include <utility>

namespace zarvex::dns {
namespace {

// The top two bits of a length byte give its kind: both set is a pointer, both clear a plain label
// of 0 to 63 bytes, and read_name refuses the two mixed forms.
constexpr std::uint8_t kPointerMask = 0xC0;
// Any name longer than 255 bytes is refused anyway; this only bounds the work of a reader
// fed a chain of pointers.
constexpr int kMaxPointerJumps = 128;
// The root name and the fixed fields: the least a question or a record takes on the wire.
constexpr std::size_t kMinQuestionSize = 1 + 4;
// The ten bytes after the name are type (2), class (2), TTL (4) and data length (2).
constexpr std::size_t kMinRecordSize = 1 + 10;

Error invalid(std::string text) {
  return Error("dns: " + std::move(text), ErrorKind::invalid);
}

// Big-endian, with no bounds check: the caller must know that off + 1 lies inside b.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t off) {
  // Each byte is widened before the shift, because a plain byte promotes to int and 0x80 or more
  // shifted by 24 would reach the sign bit.
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
         (std::uint32_t{b[off + 2]} << 8) | std::uint32_t{b[off + 3]};
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Space (0x20) falls below 0x21 and so is escaped too, as \032.
bool needs_escape(std::uint8_t c) {
  return c == '.' || c == '\\' || c < 0x21 || c > 0x7E;
}

void append_label_text(std::span<const std::uint8_t> label, std::string& out) {
  for (std::uint8_t c : label) {
    if (!needs_escape(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      // The digits keep their leading zeros, since encode_name expects exactly three: byte 7 gives
      // 0, 0, 7 and is written \007.
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    }
  }
}

// Reads the name at off, following pointers. Appends its uncompressed wire form to wire (when
// given) and its text to text (when given). Returns the offset just after the name where it
// starts, that is after the first pointer when there is one.
Result<std::size_t> read_name(std::span<const std::uint8_t> msg, std::size_t off,
                              std::vector<std::uint8_t>* wire, std::string* text) {
  std::size_t pos = off;
  std::size_t end_of_name = 0;  // set at the first pointer
  std::size_t wire_len = 0;
  int jumps = 0;
  bool any_label = false;
  while (true) {
    if (pos >= msg.size()) return std::unexpected(invalid("name overflows the message"));
    std::uint8_t len = msg[pos];
    if ((len & kPointerMask) == kPointerMask) {
      if (pos + 1 >= msg.size()) return std::unexpected(invalid("name overflows the message"));
      // The low 14 bits are an offset from the start of the message, so 0xC0 0x0C means 12.
      std::size_t target = static_cast<std::size_t>(get16(msg, pos) & 0x3FFF);
      // Strictly backwards: every jump lands earlier, so no chain can loop.
      if (target >= pos) return std::unexpected(invalid("compression pointer does not point back"));
      // 128 jumps are followed and the next one is refused. Together with the name length limit
      // this ends the walk.
      if (++jumps > kMaxPointerJumps)
        return std::unexpected(invalid("too many compression pointers"));
      // Zero can stand for "not set" because pos + 2 is at least 2. Later pointers leave it alone:
      // the caller goes on after the first one, wherever the rest of the name was found.
      if (end_of_name == 0) end_of_name = pos + 2;
      pos = target;
      continue;
    }
    if ((len & kPointerMask) != 0) return std::unexpected(invalid("reserved label type"));
    if (len == 0) {
      wire_len += 1;
      if (wire_len > kMaxNameLength) return std::unexpected(invalid("name too long"));
      if (wire) wire->push_back(0);
      // Each label has already added its own dot, so one is written here just for the root, which
      // would otherwise have empty text.
      if (text && !any_label) text->push_back('.');
      return end_of_name != 0 ? end_of_name : pos + 1;
    }
    // A label may end exactly where the message ends; the next turn of the loop then fails for
    // want of the closing zero byte.
    if (pos + 1 + len > msg.size()) return std::unexpected(invalid("name overflows the message"));
    wire_len += 1 + len;
    // The extra one keeps room for the closing zero. 127 one-byte labels make 254, which passes as
    // 255; a single byte more is refused.
    if (wire_len + 1 > kMaxNameLength) return std::unexpected(invalid("name too long"));
    auto label = msg.subspan(pos + 1, len);
    // Both outputs grow label by label, so an error further on leaves a partial name in them.
    if (wire) {
      wire->push_back(len);
      wire->insert(wire->end(), label.begin(), label.end());
    }
    if (text) {
      append_label_text(label, *text);
      text->push_back('.');
    }
    any_label = true;
    pos += 1 + len;
  }
}

Result<std::size_t> read_question(std::span<const std::uint8_t> msg, std::size_t off, Question& q) {
  // read_name appends, and q may still hold the name from an earlier message.
  q.name.clear();
  auto r = read_name(msg, off, nullptr, &q.name);
  if (!r) return r;
  off = *r;
  if (off + 4 > msg.size()) return std::unexpected(invalid("question overflows the message"));
  q.type = get16(msg, off);
  q.klass = get16(msg, off + 2);
  return off + 4;
}

// Fills rr from the record at off and returns the offset after its data. rr may be a used record:
// its name and rdata are cleared before they are refilled, which keeps their storage.
Result<std::size_t> read_record(std::span<const std::uint8_t> msg, std::size_t off, Record& rr) {
  rr.name.clear();
  auto r = read_name(msg, off, nullptr, &rr.name);
  if (!r) return r;
  off = *r;
  if (off + 10 > msg.size()) return std::unexpected(invalid("record overflows the message"));
  rr.type = get16(msg, off);
  rr.klass = get16(msg, off + 2);
  rr.ttl = get32(msg, off + 4);
  std::size_t rdlen = get16(msg, off + 8);
  off += 10;
  if (off + rdlen > msg.size())
    return std::unexpected(invalid("record data overflows the message"));
  rr.rdata.clear();
  if (rr.type == type::PTR) {
    // The whole message is passed, not just the data bytes, because pointers in the target count
    // from the start of the message.
    auto end = read_name(msg, off, &rr.rdata, nullptr);
    if (!end) return std::unexpected(end.error());
    // The length field must match the bytes the name takes in place, not its expanded size: a
    // target that is a lone pointer has rdlen 2, while rdata may receive 13 bytes. This also
    // catches a rdlen of 0, for which read_name would have read the bytes that follow.
    if (*end != off + rdlen) return std::unexpected(invalid("PTR data length mismatch"));
  } else {
    auto data = msg.subspan(off, rdlen);
    // Data of other types is copied without a look inside, so a pointer in it still counts from
    // the start of the message it came from.
    rr.rdata.assign(data.begin(), data.end());
  }
  return off + rdlen;
}

// Reads one section of count records. off must not exceed msg.size(), or the subtraction below
// would wrap; the readers keep to this by checking bounds before they return an offset. With 20
// bytes left a count of 2 is refused, since two records take at least 22.
Result<std::size_t> read_records(std::span<const std::uint8_t> msg, std::size_t off,
                                 std::uint16_t count, std::vector<Record>& out) {
  // A count the remaining bytes cannot hold fails before anything is made for it.
  if (std::size_t{count} * kMinRecordSize > msg.size() - off) {
    return std::unexpected(invalid("record count exceeds the message"));
  }
  out.resize(count);  // keeps the storage of records already there
  for (auto& rr : out) {
    auto r = read_record(msg, off, rr);
    if (!r) return r;
    off = *r;
  }
  return off;
}

Result<void> write_record(const Record& rr, std::vector<std::uint8_t>& out) {
  if (auto r = encode_name(rr.name, out); !r) return r;
  // The length goes out as 16 bits, so a larger size would be cut off and the reader would lose
  // its place.
  if (rr.rdata.size() > 0xFFFF) return std::unexpected(invalid("record data too long"));
  put16(out, rr.type);
  put16(out, rr.klass);
  put32(out, rr.ttl);
  put16(out, static_cast<std::uint16_t>(rr.rdata.size()));
  out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
  return {};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Result<Header> parse_header(std::span<const std::uint8_t> msg) {
  if (msg.size() < kHeaderSize) return std::unexpected(invalid("message shorter than its header"));
  Header h;
  h.id = get16(msg, 0);
  std::uint16_t bits = get16(msg, 2);
  h.qr = bits & 0x8000;
  // The opcode fills bits 11 to 14: 0x7800 >> 11 is 15, and the mask drops qr, which sits just
  // above it.
  h.opcode = static_cast<std::uint8_t>((bits >> 11) & 0xF);
  h.aa = bits & 0x0400;
  h.tc = bits & 0x0200;
  h.rd = bits & 0x0100;
  h.ra = bits & 0x0080;
  h.z = bits & 0x0040;
  h.ad = bits & 0x0020;
  h.cd = bits & 0x0010;
  h.rcode = static_cast<std::uint8_t>(bits & 0xF);
  h.qdcount = get16(msg, 4);
  h.ancount = get16(msg, 6);
  h.nscount = get16(msg, 8);
  h.arcount = get16(msg, 10);
  return h;
}

// Overwrites out as it reads, so after an error out may hold a mix of the new message and the old
// one.
Result<void> parse_message(std::span<const std::uint8_t> msg, Message& out) {
  auto h = parse_header(msg);
  if (!h) return std::unexpected(h.error());
  out.header = *h;
  std::size_t off = kHeaderSize;
  // parse_header has made sure of 12 bytes, so the subtraction cannot wrap. The test comes before
  // the resize so that a short message with a large count does not cause a large allocation.
  if (std::size_t{h->qdcount} * kMinQuestionSize > msg.size() - off) {
    return std::unexpected(invalid("question count exceeds the message"));
  }
  out.questions.resize(h->qdcount);
  for (auto& q : out.questions) {
    auto r = read_question(msg, off, q);
    if (!r) return std::unexpected(r.error());
    off = *r;
  }
  // The sections have no markers on the wire. Their order and counts alone tell them apart, so off
  // has to pass through them in this sequence.
  for (auto [count, section] :
       {std::pair{h->ancount, &out.answers}, std::pair{h->nscount, &out.authorities},
        std::pair{h->arcount, &out.additionals}}) {
    auto r = read_records(msg, off, count, *section);
    if (!r) return std::unexpected(r.error());
    off = *r;
  }
  return {};
}

Result<Message> parse_message(std::span<const std::uint8_t> msg) {
  Message m;
  if (auto r = parse_message(msg, m); !r) return std::unexpected(r.error());
  return m;
}

// Walks the text once, writing each label behind a length byte. On failure out is cut back to its
// size on entry, so callers never see half a name. A missing final dot is accepted: "a" and "a."
// give the same bytes.
Result<void> encode_name(std::string_view text, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  auto fail_name = [&](std::string why) {
    out.resize(start);
    return std::unexpected(invalid(why + ": " + std::string(text)));
  };
  // As empty text the root skips the loop and leaves just the closing zero byte.
  if (text == ".") text = {};
  std::size_t i = 0;
  while (i < text.size()) {
    // An index rather than a pointer, since push_back may move the storage. The length is filled
    // in after the label, because escapes make the text longer than the bytes it stands for.
    const std::size_t len_at = out.size();
    out.push_back(0);
    std::size_t len = 0;
    while (i < text.size() && text[i] != '.') {
      char c = text[i++];
      if (c == '\\') {
        if (i >= text.size()) return fail_name("dangling escape in name");
        if (is_digit(text[i])) {
          // All three digits must be there: \065 gives 0 * 100 + 6 * 10 + 5 = 65, while \25 at the
          // end of the text is refused.
          if (i + 2 >= text.size() || !is_digit(text[i + 1]) || !is_digit(text[i + 2])) {
            return fail_name("bad escape in name");
          }
          int v = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
          if (v > 255) return fail_name("bad escape in name");
          c = static_cast<char>(v);
          i += 3;
        } else {
          // Any other escaped character stands for itself. Taking it here keeps an escaped dot
          // from reaching the loop test, which would end the label.
          c = text[i++];
        }
      }
      out.push_back(static_cast<std::uint8_t>(c));
      if (++len > kMaxLabelLength) return fail_name("label too long in name");
    }
    // A zero length byte would read back as the end of the name, so "a..b" and ".a" are refused.
    if (len == 0) return fail_name("empty label in name");
    out[len_at] = static_cast<std::uint8_t>(len);
    if (i < text.size()) ++i;  // the dot
  }
  out.push_back(0);
  if (out.size() - start > kMaxNameLength) return fail_name("name too long");
  return {};
}

// After an error out holds whatever was written before it, not its former contents.
Result<void> encode_message(const Message& m, std::vector<std::uint8_t>& out) {
  out.clear();
  // The counts are 16-bit fields, so larger sections have to fail before their sizes are narrowed.
  for (std::size_t n :
       {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return std::unexpected(invalid("too many records"));
  }
  const Header& h = m.header;
  put16(out, h.id);
  // The masks keep an oversized value inside its field: opcode 16 shifted by 11 would otherwise be
  // 0x8000 and set qr.
  std::uint16_t bits = static_cast<std::uint16_t>(
      (h.qr ? 0x8000 : 0) | ((h.opcode & 0xF) << 11) | (h.aa ? 0x0400 : 0) | (h.tc ? 0x0200 : 0) |
      (h.rd ? 0x0100 : 0) | (h.ra ? 0x0080 : 0) | (h.z ? 0x0040 : 0) | (h.ad ? 0x0020 : 0) |
      (h.cd ? 0x0010 : 0) | (h.rcode & 0xF));
  put16(out, bits);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto r = encode_name(q.name, out); !r) return r;
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *section) {
      if (auto r = write_record(rr, out); !r) return r;
    }
  }
  if (out.size() > kMaxMessageSize) return std::unexpected(invalid("message too long"));
  return {};
}

Result<std::vector<std::uint8_t>> encode_message(const Message& m) {
  std::vector<std::uint8_t> out;
  if (auto r = encode_message(m, out); !r) return std::unexpected(r.error());
  return out;
}

// Needs just a parsed header, so it can answer a message whose body was not read. For opcodes
// other than query, rd and cd stay clear.
Message make_reject(const Header& query, std::uint8_t rc) {
  Message reply;
  Header& h = reply.header;
  h.id = query.id;
  h.qr = true;
  h.opcode = query.opcode;
  if (query.opcode == opcode::query) {
    h.rd = query.rd;
    h.cd = query.cd;
  }
  h.rcode = rc;
  return reply;
}

Message make_reply(const Message& query) {
  // Starting from make_reject keeps the rules for copied header bits in one place.
  Message reply = make_reject(query.header, rcode::no_error);
  reply.header.aa = true;
  reply.header.ra = true;
  if (!query.questions.empty()) reply.questions.push_back(query.questions.front());
  return reply;
}

Record a_record(std::string name, std::uint32_t ttl, const std::array<std::uint8_t, 4>& addr) {
  return Record{std::move(name), type::A, kClassIN, ttl, {addr.begin(), addr.end()}};
}

Record aaaa_record(std::string name, std::uint32_t ttl, const std::array<std::uint8_t, 16>& addr) {
  return Record{std::move(name), type::AAAA, kClassIN, ttl, {addr.begin(), addr.end()}};
}

// Stores the target in the same uncompressed form that read_record leaves, so a built record
// equals one read back from the wire.
Result<Record> ptr_record(std::string name, std::uint32_t ttl, std::string_view target) {
  Record r{std::move(name), type::PTR, kClassIN, ttl, {}};
  if (auto e = encode_name(target, r.rdata); !e) return std::unexpected(e.error());
  return r;
}

Result<std::string> ptr_target(const Record& r) {
  if (r.type != type::PTR) return std::unexpected(invalid("not a PTR record"));
  std::string text;
  // rdata is treated as a message of its own, with offsets counted from its first byte. That works
  // because PTR data is held uncompressed; empty rdata fails as an overflow.
  auto end = read_name(r.rdata, 0, nullptr, &text);
  if (!end) return std::unexpected(end.error());
  if (*end != r.rdata.size()) return std::unexpected(invalid("PTR data length mismatch"));
  return text;
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view type_name(std::uint16_t t) {
  switch (t) {
    case type::A:
      return "A";
    case type::NS:
      return "NS";
    case type::CNAME:
      return "CNAME";
    case type::SOA:
      return "SOA";
    case type::PTR:
      return "PTR";
    case type::MX:
      return "MX";
    case type::TXT:
      return "TXT";
    case type::AAAA:
      return "AAAA";
    case type::SRV:
      return "SRV";
    case type::OPT:
      return "OPT";
    case type::HTTPS:
      return "HTTPS";
    case type::ANY:
      return "ANY";
    default:
      return {};
  }
}

}  // namespace zarvex::dns
