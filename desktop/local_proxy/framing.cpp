/*
 * Finds where one HTTP/1.x message ends in a stream of bytes, without storing or changing them.
 * feed() drives a state machine: the head is parsed in one go once its empty line has arrived, its
 * fields decide whether the body is counted, chunked or runs to the end of the stream, and the
 * later states count bytes until the message is done. An incomplete head, chunk line or trailer
 * section is left unconsumed, so the caller must offer the same bytes again with more behind them.
 * body_run() and skip_body() let a caller move body bytes without feed(), and finish_at_end()
 * settles what the stream's end means.
 */
#include "desktop/local_proxy/framing.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "desktop/local_proxy/request.hpp"

namespace quorvane::local_proxy {
namespace {

using std::string_view;

// A chunk's size line, extensions included, and the trailer section.
constexpr std::size_t kMaxChunkLine = 4096;
// Trailers are field lines like a head's and get the same limit.
constexpr std::size_t kMaxTrailers = kMaxRequestHead;
// Hex digits of a chunk size and decimal digits of a length: room to spare below 2^63.
constexpr std::size_t kMaxChunkSizeDigits = 15;
// 15 hex digits stay below 2^60 and 18 decimal digits below 10^18, so the parsing loops need no
// overflow check. Leading zeros count as digits too.
constexpr std::size_t kMaxLengthDigits = 18;

// A view of the caller's bytes, not a copy: everything parsed from it is valid only as long as
// they are.
string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ASCII only and independent of the locale, unlike std::tolower.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is lowered, so `lower_case` must already be in lower case or nothing matches.
bool equals_lower(string_view text, string_view lower_case) {
  return text.size() == lower_case.size() &&
         std::equal(text.begin(), text.end(), lower_case.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return string_view("!#$%&'*+-.^_`|~").find(c) != string_view::npos;
}

// An empty name is no token, and neither is one with a blank, so ": x" and "Host : x" are both
// refused as fields.
bool is_token(string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Field values and reason phrases: visible characters, obs-text, blanks; no controls.
bool is_value_char(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would fail the comparison without
  // this cast.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

string_view trim(string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f on each non-empty element of a comma-separated list; stops at the first false.
template <typename F>
bool each_element(string_view list, F f) {
  // "a, ,b" calls f on "a" and "b". Without a comma, substr takes the whole rest, which is the
  // last element.
  while (true) {
    const auto comma = list.find(',');
    const auto element = trim(list.substr(0, comma));
    if (!element.empty() && !f(element)) return false;
    if (comma == string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// Every CR is followed by LF and every LF follows a CR, from `from` on: a bare one may end a
// line for a browser and not for us. A CR at the very end may still get its LF.
bool line_ends_are_crlf(string_view text, std::size_t from = 0) {
  // `from` limits where the check starts, not what it sees: an LF at `from` is still compared with
  // the byte before it. "a\r" passes for now, while "a\rb" and "a\nb" fail.
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

struct Field {
  string_view name, value;
};

// One field line of a head or of the trailers.
std::optional<Field> parse_field(string_view line, std::string& error) {
  // A line that starts with a blank would continue the field before it; it is refused rather than
  // joined.
  if (!line.empty() && is_blank(line.front())) {
    error = "obsolete line folding";
    return std::nullopt;
  }
  const auto colon = line.find(':');
  if (colon == string_view::npos || !is_token(line.substr(0, colon))) {
    error = "malformed header field";
    return std::nullopt;
  }
  const auto value = trim(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), is_value_char)) {
    error = "control character in a header field";
    return std::nullopt;
  }
  return Field{line.substr(0, colon), value};
}

// The version of "HTTP/1.0" or "HTTP/1.1": 10 or 11; 0 for anything else.
int version_of(string_view text) {
  if (text == "HTTP/1.1") return 11;
  if (text == "HTTP/1.0") return 10;
  return 0;
}

// What the header fields say about framing and the connection.
struct Fields {
  std::optional<std::uint64_t> length;
  bool length_bad = false;
  bool transfer_encoding = false;
  int chunked = 0;  // times chunked was named
  // Overwritten by each coding, across repeated fields too, so it describes the last one named:
  // true after "gzip, chunked", false after "chunked, gzip".
  bool chunked_last = false;
  bool coding_bad = false;  // chunked with parameters, or not a coding at all
  bool close = false, keep_alive = false, upgrade_token = false;
  bool upgrade = false;

  void add(const Field& f) {
    if (equals_lower(f.name, "content-length")) {
      each_element(f.value, [&](string_view e) {
        std::uint64_t n = 0;
        // The digit count is checked before the conversion, which could otherwise wrap around.
        if (e.size() > kMaxLengthDigits ||
            !std::all_of(e.begin(), e.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          length_bad = true;
          return false;
        }
        for (char c : e) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Repeats must agree, within one field or over several: "5, 5" counts as 5, while "5, 6"
        // leaves no single length to trust.
        if (length && *length != n) length_bad = true;
        length = n;
        return true;
      });
      if (!length) length_bad = true;  // an empty value
    } else if (equals_lower(f.name, "transfer-encoding")) {
      // Set even when the value names no coding, so that an empty field is not mistaken for an
      // absent one.
      transfer_encoding = true;
      each_element(f.value, [&](string_view e) {
        const auto end =
            std::find_if(e.begin(), e.end(), [](char c) { return c == ';' || is_blank(c); });
        const string_view coding(e.begin(), end);
        if (!is_token(coding)) coding_bad = true;
        const bool is_chunked = equals_lower(coding, "chunked");
        // The coding's name stops at ";" or a blank. If "chunked" is shorter than its element,
        // something follows it, as in "chunked;a=1", and that is refused; other codings may carry
        // parameters.
        if (is_chunked && coding.size() != e.size()) coding_bad = true;
        chunked += is_chunked;
        chunked_last = is_chunked;
        return true;
      });
    } else if (equals_lower(f.name, "connection")) {
      each_element(f.value, [&](string_view e) {
        close |= equals_lower(e, "close");
        keep_alive |= equals_lower(e, "keep-alive");
        upgrade_token |= equals_lower(e, "upgrade");
        return true;
      });
    } else if (equals_lower(f.name, "upgrade")) {
      upgrade |= !f.value.empty();
    }
  }
};

std::optional<std::size_t> find_crlf(string_view text, std::size_t from = 0) {
  const auto at = text.find("\r\n", from);
  if (at == string_view::npos) return std::nullopt;
  return at;
}

// "GET / HTTP/1.1": its version, or why it is refused.
std::optional<std::string> parse_request_line(string_view start, int& version) {
  const auto sp1 = start.find(' ');
  // A third space ends up in the version text, which then matches no version; a doubled first
  // space gives an empty target.
  const auto sp2 = sp1 == string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == string_view::npos || !is_token(start.substr(0, sp1))) return "malformed request line";
  const auto target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != 0x7F;
      })) {
    return "malformed request line";
  }
  version = version_of(start.substr(sp2 + 1));
  if (version == 0) return "unsupported HTTP version";
  return std::nullopt;
}

// "HTTP/1.1 200 OK", the reason phrase optional: its version and status, or why it is refused.
std::optional<std::string> parse_status_line(string_view start, int& version, int& status) {
  // "HTTP/1.1 200" is the shortest form, 12 bytes: the version in 0 to 7, a space at 8, the code
  // in 9 to 11. A reason phrase needs a space at 12 and starts at 13.
  if (start.size() < 12 || start[8] != ' ' || (start.size() > 12 && start[12] != ' ')) {
    return "malformed status line";
  }
  version = version_of(start.substr(0, 8));
  if (version == 0) return "unsupported HTTP version";
  const auto code = start.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "malformed status line";
  }
  status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // With just 12 bytes, a start of 13 would lie past the end and substr would throw; the minimum
  // gives an empty reason instead.
  const auto reason = start.substr(std::min<std::size_t>(start.size(), 13));
  if (status < 100 || !std::all_of(reason.begin(), reason.end(), is_value_char)) {
    return "malformed status line";
  }
  return std::nullopt;
}

// Field lines, each ended by CRLF (a head's or the trailers'); into `fields` where given.
std::optional<std::string> read_fields(string_view lines, Fields* fields) {
  std::string error;
  while (!lines.empty()) {
    const auto end = lines.find("\r\n");
    const auto field = parse_field(lines.substr(0, end), error);
    if (!field) return error;
    // Trailers come with no `fields`: their form is checked, but they cannot change the framing
    // already chosen.
    if (fields) fields->add(*field);
    if (end == string_view::npos) break;
    lines.remove_prefix(end + 2);
  }
  return std::nullopt;
}

// A chunk's size line, extensions allowed; nullopt where it is malformed.
std::optional<std::uint64_t> parse_chunk_size(string_view line) {
  // "1A;x=y" has two digits and the extension ";x=y", and gives 26. "1A " is refused, because only
  // ";" may follow the digits.
  const auto digits = static_cast<std::size_t>(
      std::find_if(line.begin(), line.end(),
                   [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); }) -
      line.begin());
  const auto extension = line.substr(digits);
  if (digits == 0 || digits > kMaxChunkSizeDigits ||
      (!extension.empty() && extension.front() != ';') ||
      !std::all_of(extension.begin(), extension.end(), is_value_char)) {
    return std::nullopt;
  }
  std::uint64_t size = 0;
  for (char c : line.substr(0, digits)) {
    size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : lower(c) - 'a' + 10);
  }
  return size;
}

}  // namespace

MessageFraming MessageFraming::request() {
  return MessageFraming(true, {});
}

// The reply's head alone does not settle its framing: whether the request was a HEAD or asked to
// upgrade decides too.
MessageFraming MessageFraming::response(Answering request) {
  return MessageFraming(false, request);
}

void MessageFraming::begin_body(std::uint64_t length) {
  left_ = length;
  // An empty body must be done here: feed() stops when its input is used up, so a length state
  // with nothing left would wait for a byte that never comes.
  state_ = length == 0 ? State::done : State::length;
}

// `text` must be a whole head with its closing empty line, as take_head() cuts it; the subtraction
// and the search for the first line's end rely on that.
std::optional<std::string> MessageFraming::read_head(string_view text) {
  if (!line_ends_are_crlf(text)) return "a line not ended by CRLF";
  // The head ends with an empty line: its last line ends two bytes before the end.
  string_view lines = text.substr(0, text.size() - 2);
  const auto first_end = lines.find("\r\n");
  const string_view start = lines.substr(0, first_end);
  lines.remove_prefix(first_end + 2);

  int version = 0;
  auto error = request_ ? parse_request_line(start, version)
                        : parse_status_line(start, version, status_);
  if (error) return error;
  Fields fields;
  if ((error = read_fields(lines, &fields))) return error;
  if (fields.length_bad) return "invalid Content-Length";
  if (fields.coding_bad) return "invalid Transfer-Encoding";
  // Chunked must be named exactly once and last, because only then do the chunks mark the end of
  // the body. "chunked, chunked" fails by the count.
  const bool chunked = fields.chunked == 1 && fields.chunked_last;
  if (fields.transfer_encoding) {
    // With both present, two readers could each pick a different end for the message.
    if (fields.length) return "both Transfer-Encoding and Content-Length";
    if (fields.chunked > 0 && !chunked) return "chunked is not the last transfer coding";
    if (fields.chunked > 0 && version < 11) return "chunked below HTTP/1.1";
  }
  // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
  // "keep-alive". When both are named, "close" wins.
  keep_alive_ = !fields.close && (version == 11 || fields.keep_alive);

  if (request_) {
    // A request cannot mark its end by closing the connection, since the reply still has to come
    // back on it.
    if (fields.transfer_encoding && !chunked) return "a request body of no known length";
    asks_upgrade_ = fields.upgrade && fields.upgrade_token;
    if (chunked) {
      state_ = State::chunk_line;
    } else {
      // A request with neither field has no body and is done with its head.
      begin_body(fields.length.value_or(0));
    }
    return std::nullopt;
  }
  // After 101 the stream belongs to another protocol. The message ends with its head, and feed()
  // leaves the bytes behind it unconsumed.
  if (status_ == 101) {
    if (!answering_.upgrade)
      return "101 Switching Protocols to a request that did not ask to upgrade";
    state_ = State::done;
    return std::nullopt;
  }
  // These replies have no body whatever their fields say. A reply to HEAD may carry
  // "Content-Length: 500", and counting that would swallow 500 bytes of what follows.
  if (informational() || answering_.head || status_ == 204 || status_ == 304) {
    state_ = State::done;
  } else if (chunked) {
    state_ = State::chunk_line;
  } else if (fields.length && !fields.transfer_encoding) {
    begin_body(*fields.length);
  } else {
    // No field gives the end, so only the close of the connection does, and it cannot carry
    // another message.
    state_ = State::to_end;
    keep_alive_ = false;
  }
  return std::nullopt;
}

bool MessageFraming::take_head(string_view in, FramingStep& step) {
  const auto end = in.find("\r\n\r\n", scanned_);
  // A head of exactly kMaxRequestHead bytes still passes. One that ends beyond the limit is
  // handled like one without an end and fails on the size check below.
  if (end == string_view::npos || end + 4 > kMaxRequestHead) {
    if (in.size() >= kMaxRequestHead) {
      step.error = "head too large";
    } else if (!line_ends_are_crlf(in, scanned_)) {
      // Known at once, not when the head would have ended.
      step.error = "a line not ended by CRLF";
    } else {
      // The last three bytes are searched again next time, since they may be the start of the
      // closing CRLF CRLF. This offset counts from the start of the head, so the caller must not
      // drop any of it in between.
      scanned_ = in.size() < 3 ? 0 : in.size() - 3;
    }
    return false;
  }
  step.error = read_head(in.substr(0, end + 4));
  if (step.error) return false;
  step.consumed += end + 4;
  return true;
}

bool MessageFraming::take_chunk_line(string_view in, FramingStep& step) {
  const auto end = find_crlf(in);
  if (!end) {
    if (in.size() > kMaxChunkLine) step.error = "chunk line too long";
    return false;
  }
  const auto size = parse_chunk_size(in.substr(0, *end));
  if (!size) {
    step.error = "malformed chunk size";
    return false;
  }
  step.consumed += *end + 2;
  left_ = *size;
  // A size of 0 ends the chunks, but the trailer section follows even when it is empty.
  // "5\r\nhello\r\n0\r\n\r\n" passes through chunk_line, chunk_data, chunk_end, chunk_line and
  // trailers to done.
  state_ = *size == 0 ? State::trailers : State::chunk_data;
  return true;
}

bool MessageFraming::take_chunk_end(string_view in, FramingStep& step) {
  // A single byte is not judged yet; the CRLF may be split between two reads.
  if (in.size() < 2) return false;
  if (in.substr(0, 2) != "\r\n") {
    step.error = "chunk not followed by CRLF";
    return false;
  }
  step.consumed += 2;
  state_ = State::chunk_line;
  return true;
}

bool MessageFraming::take_trailers(string_view in, FramingStep& step) {
  if (in.size() < 2) return false;
  // The empty section is tested first: a search for CRLF CRLF would run on into the next message.
  if (in.substr(0, 2) == "\r\n") {
    step.consumed += 2;
    state_ = State::done;
    return true;
  }
  const auto end = in.find("\r\n\r\n");
  if (end == string_view::npos) {
    if (in.size() > kMaxTrailers) step.error = "trailers too large";
    return false;
  }
  // Keeps the CRLF of the last trailer line and leaves out the empty line, the form read_fields()
  // expects.
  const auto section = in.substr(0, end + 2);
  if (!line_ends_are_crlf(section)) {
    step.error = "a line not ended by CRLF";
    return false;
  }
  step.error = read_fields(section, nullptr);
  if (step.error) return false;
  step.consumed += end + 4;
  state_ = State::done;
  return true;
}

FramingStep MessageFraming::feed(std::span<const std::uint8_t> bytes) {
  FramingStep step;
  bool more = true;
  // Stops at the end of the message, so bytes of a following one stay unconsumed. `more` turns
  // false when a step fails or needs bytes that have not come; without it the loop would repeat on
  // the same input.
  while (more && step.consumed < bytes.size() && state_ != State::done) {
    const string_view in = as_text(bytes.subspan(step.consumed));
    switch (state_) {
      case State::head:
        more = take_head(in, step);
        break;
      case State::length:
      case State::chunk_data: {
        // Compared in 64 bits, as left_ may exceed what size_t holds; the result is at most
        // in.size(), so the cast below loses nothing.
        const auto n = std::min<std::uint64_t>(left_, in.size());
        step.consumed += static_cast<std::size_t>(n);
        skip_body(n);
        break;
      }
      case State::to_end:
        step.consumed = bytes.size();
        break;
      case State::chunk_line:
        more = take_chunk_line(in, step);
        break;
      case State::chunk_end:
        more = take_chunk_end(in, step);
        break;
      case State::trailers:
        more = take_trailers(in, step);
        break;
      case State::done:
        break;
    }
  }
  // A body that runs to the end of the stream is never done here, only in finish_at_end().
  step.done = !step.error && state_ == State::done;
  return step;
}

// How many coming bytes are plain body. Zero means the next bytes, if the message goes on, have to
// pass through feed().
std::uint64_t MessageFraming::body_run() const {
  switch (state_) {
    case State::length:
    case State::chunk_data:
      return left_;
    case State::to_end:
      return kToEnd;
    default:
      return 0;
  }
}

void MessageFraming::skip_body(std::uint64_t n) {
  // A body that runs to the end has nothing to count down, so skipping in it changes nothing.
  if (state_ != State::length && state_ != State::chunk_data) return;
  left_ -= std::min(left_, n);
  // A finished length body completes the message, while a finished chunk still needs its CRLF.
  if (left_ == 0) state_ = state_ == State::length ? State::done : State::chunk_end;
}

FramingStep MessageFraming::finish_at_end() {
  FramingStep step;
  // The close completes only a body that was to last until then. In any other unfinished state,
  // the head included, it cuts the message short.
  if (state_ == State::to_end) state_ = State::done;
  if (state_ == State::done) {
    step.done = true;
  } else {
    step.error = "the stream ended inside a message";
  }
  return step;
}

}  // namespace quorvane::local_proxy
