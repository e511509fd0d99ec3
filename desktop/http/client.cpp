/*
 * Sends one HTTP request through libcurl and turns what happens into an Outcome. perform() checks
 * the headers, fills a fresh Transfer with set_target(), set_message() and set_sinks(), drives it
 * in run() and passes libcurl's result to read_outcome(). The callbacks fire inside run() and
 * write into that same Transfer: the head's timing, the body, a refused connection. Each call has
 * its own handles, while the proxy environment is read once and shared by later calls.
 * pin_client() prepares a Client whose URL host leads to a given address, and decode_text() turns
 * body bytes into UTF-8.
 */
#include "desktop/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/text/utf8.hpp"

namespace quorvane::http {
namespace {

using Clock = std::chrono::steady_clock;

// Must come before the first easy handle is made; call_once also holds back other threads until
// the setup is complete.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks write into while a transfer runs.
struct Progress {
  Clock::time_point start;
  bool head_done = false;
  // Holds a meaningful value only while head_done is true; read_outcome() measures the time itself
  // otherwise.
  std::chrono::milliseconds head_elapsed{0};
  std::string body;
};

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

// One request's handles and everything they point into, freed together.
struct Transfer {
  // libcurl is given pointers to the lists, progress and error below, so a Transfer must stay
  // where it is once the setters have run.
  std::unique_ptr<CURL, EasyFree> easy{curl_easy_init()};
  std::unique_ptr<CURLM, MultiFree> multi{curl_multi_init()};
  List headers;
  List resolve;
  Progress progress;
  char error[CURL_ERROR_SIZE] = {};
  const Request* request = nullptr;
  std::optional<std::string> refused;  // what check_connection said
};

// Children the client starts (the core, the Windows tools' stand-ins) must not inherit them.
curl_socket_t open_cloexec(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag as the socket is created leaves no gap in which another thread could start a
  // child that inherits it.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The proxy environment as the process found it when it built its first request; later
// changes (our own system-proxy switch included) do not move backend traffic.
struct ProxyEnvironment {
  std::optional<std::string> http, https, all, no_proxy;
};
// The static is initialised once even if several threads arrive together. A variable that is set
// but empty counts as unset, and the lower-case name wins over the upper-case one.
const ProxyEnvironment& proxy_environment() {
  static const ProxyEnvironment env = [] {
    auto get = [](const char* lo, const char* up) -> std::optional<std::string> {
      for (const char* name : {lo, up})
        if (const char* v = std::getenv(name); v && *v) return std::string(v);
      return std::nullopt;
    };
    // As libcurl reads them: http_proxy only in lower case (CGI clients may set HTTP_PROXY).
    ProxyEnvironment e;
    if (const char* v = std::getenv("http_proxy"); v && *v) e.http = v;
    e.https = get("https_proxy", "HTTPS_PROXY");
    e.all = get("all_proxy", "ALL_PROXY");
    e.no_proxy = get("no_proxy", "NO_PROXY");
    return e;
  }();
  return env;
}

void set_proxy(CURL* h, const Client& client, std::string_view url) {
  if (!client.use_proxy_environment) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // The star exempts all hosts from proxying.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    return;
  }
  const auto& env = proxy_environment();
  const bool https = url.size() >= 8 && text::ascii_lower(url.substr(0, 8)) == "https://";
  // The scheme's own variable comes first and all_proxy is the fallback: an https URL with only
  // http_proxy and all_proxy set takes all_proxy.
  const auto& chosen = https ? (env.https ? env.https : env.all) : (env.http ? env.http : env.all);
  curl_easy_setopt(h, CURLOPT_PROXY, chosen ? chosen->c_str() : "");
  if (env.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, env.no_proxy->c_str());
}

// libcurl calls this once connected but before the request is sent, so an abort here keeps the
// request from leaving. The reason stays in the Transfer for read_outcome() to report.
int on_connected(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  t->refused = t->request->check_connection({local_ip, local_port, remote_ip, remote_port});
  return t->refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    // A 1xx head is followed by the real one; only the last blank line counts.
    p->head_done = true;
    p->head_elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p->start);
  } else if (line.starts_with("HTTP/")) {
    // A status line opens a new head, so a 100 followed by a 200 takes head_done through true,
    // false, true. The head limit applies again in between.
    p->head_done = false;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Progress*>(user)->body.append(data, size * count);
  // libcurl aborts the transfer if a callback reports fewer bytes than it was given.
  return size * count;
}

// Where the request goes and how: address, pinned host, proxy, trust store, sockets.
void set_target(Transfer& t, const Client& client, const Request& request) {
  CURL* h = t.easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // With 2 the certificate must match the URL's host name, and this holds for a pinned host too,
  // since pinning changes only the address connected to.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store: OpenSSL's environment override when set, else the system bundle.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec);
  set_proxy(h, client, request.url);
  if (client.resolve) {
    t.resolve.reset(curl_slist_append(nullptr, client.resolve->c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolve.get());
  }
  // This limit covers the whole transfer including the body, unlike the head limit, which run()
  // enforces.
  if (client.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout->count()));
  if (request.check_connection) {
    // The request is borrowed from perform()'s caller for the length of the call. The callback is
    // installed only when there is a check, so on_connected() need not test for one.
    t.request = &request;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
}

// What is sent: method, headers in the request's order, body.
void set_message(Transfer& t, const Client& client, const Request& request) {
  CURL* h = t.easy.get();
  curl_slist* headers = nullptr;
  // libcurl takes "Name:" with nothing after it as an order to drop the header, so an empty value
  // is written as "Name;", which sends the header empty.
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + (value.empty() ? ";" : ": " + value)).c_str());
  // No "Expect: 100-continue" pause before larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  t.headers.reset(headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  if (!client.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    static const std::string no_body;
    // Both choices are lasting objects, so this binds without a copy. libcurl does not copy
    // POSTFIELDS either: the body must live until the transfer ends.
    const std::string& body = request.body ? *request.body : no_body;
    // The explicit size lets a body with zero bytes in it go out whole; without it libcurl would
    // measure the text up to the first one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// Where the reply goes: the head watch, the body and libcurl's error text.
void set_sinks(Transfer& t) {
  CURL* h = t.easy.get();
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.progress);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.progress);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
}

// How a run ended: libcurl's result, or cut short (head limit, multi failure) with a text.
struct Ended {
  // Empty when the run was cut short, and only then do the two fields below count.
  std::optional<CURLcode> result;
  Failure cut = Failure::send;
  std::string description;
};

// The multi loop lets the head limit cut in within 50 ms rather than at libcurl's once-a-second
// progress tick.
Ended run(Transfer& t, std::optional<std::chrono::milliseconds> head_limit) {
  CURLM* multi = t.multi.get();
  curl_multi_add_handle(multi, t.easy.get());
  t.progress.start = Clock::now();
  Ended ended;
  while (!ended.result) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      ended.description = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    // One perform step may finish the transfer, and its result can be learned only from this
    // queue.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) ended.result = msg->data.result;
    }
    // A finished transfer is taken before the head limit is looked at, so a reply completed in the
    // same round as the limit still counts.
    if (ended.result) break;
    if (head_limit && !t.progress.head_done && Clock::now() - t.progress.start >= *head_limit) {
      ended.cut = Failure::head_limit;
      ended.description = "request timed out";
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // The easy handle must leave the multi handle before either is freed; for a cut run this is also
  // what stops the transfer.
  curl_multi_remove_handle(multi, t.easy.get());
  return ended;
}

Outcome failed_send(std::string description) {
  Outcome out;
  out.failure = Failure::send;
  out.description = std::move(description);
  return out;
}

// The outcome of a run that libcurl finished, well or not.
Outcome read_outcome(Transfer& t, CURLcode result) {
  Outcome out;
  CURL* h = t.easy.get();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* ct = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
  // The text belongs to the easy handle and goes away with it, so it is copied.
  if (ct) out.content_type = ct;
  const Progress& p = t.progress;
  out.head_elapsed =
      p.head_done ? p.head_elapsed
                  : std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.start);
  // Comes before the result check, because libcurl reports a refusal merely as an abort by a
  // callback and that text would hide the reason.
  if (t.refused) return failed_send(std::move(*t.refused));
  if (result != CURLE_OK) {
    // A break after the head is a read failure and keeps the status; one before it is a send
    // failure with no status to give. A partial body is dropped in both cases.
    out.failure = p.head_done ? Failure::read : Failure::send;
    out.description = t.error[0] ? fmt::format("{} ({})", curl_easy_strerror(result), t.error)
                                 : std::string(curl_easy_strerror(result));
    if (p.head_done) out.status = status;
    return out;
  }
  out.status = status;
  out.body = std::move(t.progress.body);
  return out;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower without letting neighbours in: '@' becomes '`'
  // and '[' becomes '{', both outside a to z.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes UTF-16 without ever failing: a surrogate without its partner, or an odd last byte,
// becomes a replacement character.
std::string utf16_lossy(std::string_view s, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t k) -> std::uint32_t {
    auto a = static_cast<unsigned char>(s[k]), b = static_cast<unsigned char>(s[k + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      std::uint32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        // Together with the loop's own step this passes over both units. A high surrogate without
        // a partner advances by one unit, so what follows it is still decoded.
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF)
      out += text::kReplacement;
    else
      text::append_utf8(out, u);
  }
  if (i < s.size()) out += text::kReplacement;
  return out;
}

// Returns the lower-case name, or an empty string if there is none: text/html; Charset="UTF-8";
// x=1 is cut at the semicolon, loses its quotes and gives utf-8.
std::string charset_of(std::string_view content_type) {
  std::string ct = text::ascii_lower(content_type);
  auto pos = ct.find("charset=");
  if (pos == std::string::npos) return {};
  std::string cs = ct.substr(pos + 8);
  if (auto end = cs.find_first_of("; \t"); end != std::string::npos) cs.resize(end);
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

}  // namespace

std::string status_text(long status) {
  static const std::map<long, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  // A code missing from the table still gives usable text, such as "299 <unknown status code>".
  return fmt::format("{} {}", status, it == phrases.end() ? "<unknown status code>" : it->second);
}

// A byte order mark outranks the declared charset and is left out of the result. Unknown or absent
// charsets are read as UTF-8.
std::string decode_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return text::decode_utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), true);
  std::string cs = charset_of(content_type);
  if (cs == "utf-16le") return utf16_lossy(body, false);
  if (cs == "utf-16be" || cs == "utf-16") return utf16_lossy(body, true);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii") {
    std::string out;
    // These bytes equal the first 256 code points, so 0xE9 becomes U+00E9 with no table.
    for (unsigned char c : body) text::append_utf8(out, c);
    return out;
  }
  return text::decode_utf8_lossy(body);
}

// Accepts an IPv4 address with a port, or an IPv6 address in brackets with a port, and returns the
// text unchanged. Host names are refused, since inet_pton() reads numeric addresses only.
records::Result<std::string> parse_socket_address(std::string_view text) {
  const auto bad = records::fail("invalid socket address syntax");
  std::string host;
  std::string_view port;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return bad;
  } else {
    // An IPv6 address without brackets also splits at its last colon, but the part before it then
    // fails the IPv4 check.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return bad;
  }
  // Five digits at most keep the value at or below 99999, so the sum cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return bad;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad;
  return std::string(text);
}

records::Result<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return records::fail("out of memory");
  std::string text(url);
  // libcurl reads a C string and would quietly parse only the part before a zero byte.
  if (text.find('\0') != std::string::npos) return records::fail("invalid URL character");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  UrlParts parts;
  // A missing host is not an error here: the caller gets empty parts, and pin_client() reports it
  // in its own words.
  if (rc == CURLUE_NO_HOST) return parts;
  if (rc != CURLUE_OK) return records::fail(curl_url_strerror(rc));
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* out = nullptr;
    // Without flags libcurl gives a port only if the URL names one, so an absent port stays
    // distinguishable from the scheme's default.
    if (curl_url_get(u.get(), part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  parts.scheme = get(CURLUPART_SCHEME).value_or("");
  parts.host = get(CURLUPART_HOST);
  if (parts.host && parts.host->empty()) parts.host.reset();
  if (auto p = get(CURLUPART_PORT)) parts.port = std::atoi(p->c_str());
  return parts;
}

records::Result<Client> pin_client(std::string_view ip, std::string_view url, Client base,
                                   const PinTexts& texts) {
  auto parts = parse_url(url);
  if (!parts) return records::fail(std::string(texts.url) + parts.error());
  if (!parts->host) return records::fail(std::string(texts.host));
  int port = parts->port ? *parts->port : parts->scheme == "https" ? 443 : 80;
  // Only validates: the joined text is discarded and ip itself goes into the entry below. An IPv6
  // ip must therefore arrive in brackets.
  auto address = parse_socket_address(fmt::format("{}:{}", ip, port));
  if (!address) return records::fail(std::string(texts.address) + address.error());
  // The entry has libcurl's form host:port:address and applies to that host and port alone, so the
  // port must be the one the URL will use.
  base.resolve = fmt::format("{}:{}:{}", *parts->host, port, ip);
  return base;
}

std::optional<std::string> header_error(std::string_view name, std::string_view value) {
  if (name.empty()) return "invalid HTTP header name";
  for (unsigned char c : name)
    if (!is_token_char(c)) return "invalid HTTP header name";
  // Refuses control characters, line breaks among them, but lets tabs and bytes from 0x80 up
  // through.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "failed to parse header value";
  return std::nullopt;
}

Outcome perform(const Client& client, const Request& request) {
  global_init();
  // libcurl would put a line break inside a header on the wire as a second header.
  for (const auto& [name, value] : request.headers) {
    if (auto e = header_error(name, value)) return failed_send(*e);
  }
  Transfer t;
  // Checked before the setters, which use both handles without testing them.
  if (!t.easy || !t.multi) return failed_send("cannot create a libcurl handle");
  set_target(t, client, request);
  set_message(t, client, request);
  set_sinks(t);
  Ended ended = run(t, request.head_limit);
  // There is no libcurl result to read after a cut run, so the outcome carries just the kind of
  // failure and its text.
  if (!ended.result) {
    Outcome out;
    out.failure = ended.cut;
    out.description = std::move(ended.description);
    return out;
  }
  return read_outcome(t, *ended.result);
}

}  // namespace quorvane::http
