// The tunnel benchmark's two ends: a local source and sink, and a client that reaches it
// directly, through a plain relay, or through a SOCKS5 proxy. Every byte carries a fixed
// pattern, so a relay that loses or reorders data shows up as an error, never as speed.
//
//   tunnel_load serve
//       listens on 127.0.0.1, prints "ready PORT", serves until stdin closes; a connection
//       that begins with an HTTP request is served as HTTP/1.1 (kept alive): GET /bytes/N
//       answers N bytes of the pattern, PUT or POST with a Content-Length answers the count
//       of body bytes it got, as text
//   tunnel_load down VIA SOURCE STREAMS SECONDS
//       STREAMS connections each download for SECONDS; prints "bytes N seconds T errors E"
//   tunnel_load up   VIA SOURCE STREAMS SECONDS BYTES
//       STREAMS connections each upload BYTES (the tunnel passes on no half-close, so the
//       sink answers once it has them all), giving up after SECONDS; prints as down
//   tunnel_load small    VIA SOURCE COUNT
//       COUNT requests in a row, each on a fresh connection: 9 bytes out, 1 KiB back;
//       prints "median_ms M p90_ms P errors E"
//
// VIA is host:port of what the client connects to. SOURCE is "-" when VIA is the source or a
// plain relay to it, else the source's host:port, asked for with a SOCKS5 CONNECT at VIA.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPatternSize = 1 << 20;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kSmallReply = 1024;
constexpr std::uint64_t kEndless = ~std::uint64_t{0};

// Byte i of every stream is pattern()[i % kPatternSize].
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(kPatternSize);
    std::mt19937 rng(20240611);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return p;
}

bool matches(const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
  const auto& p = pattern();
  while (n > 0) {
    std::size_t at = offset % kPatternSize;
    std::size_t run = std::min(n, kPatternSize - at);
    if (std::memcmp(data, p.data() + at, run) != 0) return false;
    data += run;
    n -= run;
    offset += run;
  }
  return true;
}

// Writes [offset, offset + n) of the pattern.
bool send_pattern(int fd, std::uint64_t offset, std::size_t n) {
  const auto& p = pattern();
  while (n > 0) {
    std::size_t at = offset % kPatternSize;
    std::size_t run = std::min({n, kPatternSize - at, kChunk});
    ssize_t w = ::send(fd, p.data() + at, run, MSG_NOSIGNAL);
    if (w <= 0) return false;
    offset += static_cast<std::size_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool send_all(int fd, const void* data, std::size_t n) {
  auto* d = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, d, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    d += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recv_all(int fd, void* data, std::size_t n) {
  auto* d = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, d, n, 0);
    if (r <= 0) return false;
    d += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t get_be64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostPort> parse_host_port(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp{std::string(s.substr(0, colon)), 0};
  int port = std::atoi(std::string(s.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  hp.port = static_cast<std::uint16_t>(port);
  return hp;
}

sockaddr_in ipv4(const HostPort& hp) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(hp.port);
  ::inet_pton(AF_INET, hp.host.c_str(), &a.sin_addr);
  return a;
}

// ---- the source and sink

// HTTP requests on one connection; `buffered` holds what was read of it already.
void serve_http(int fd, std::string buffered) {
  int one = 1;  // the head and the body are two writes: the body must not wait for an ACK
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    std::size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0 || buffered.size() > 65536) return;
      buffered.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(r));
    }
    const std::string head = buffered.substr(0, end);
    buffered.erase(0, end + 4);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = lower.find("\r\ncontent-length:");
    std::uint64_t length = cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    // The body: from what was read with the head, then from the socket.
    const auto early = std::min<std::uint64_t>(length, buffered.size());
    buffered.erase(0, early);
    for (std::uint64_t left = length - early; left > 0;) {
      ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left), 0);
      if (r <= 0) return;
      left -= static_cast<std::uint64_t>(r);
    }
    std::uint64_t n = 0;
    std::string body;
    if (head.starts_with("GET ")) {
      const auto at = head.find("/bytes/");
      if (at != std::string::npos) n = std::strtoull(head.c_str() + at + 7, nullptr, 10);
    } else {
      body = std::to_string(length);
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(body.empty() ? n : body.size()) + "\r\n\r\n" + body;
    if (!send_all(fd, reply.data(), reply.size()) || (n > 0 && !send_pattern(fd, 0, n))) return;
  }
}

// A request: one byte of operation, then a big-endian 64-bit count.
//   'D' n: the server sends n bytes of the pattern (kEndless: until the client leaves)
//   'U' n: the server reads n bytes, checking the pattern, and answers with one byte, 1 when
//          every byte matched
//   'S' n: the server sends n bytes
// One that begins with 'G' or 'P' is an HTTP request instead (serve_http).
void serve_one(int fd) {
  std::uint8_t req[9];
  if (!recv_all(fd, req, sizeof req)) return;
  if (req[0] == 'G' || req[0] == 'P') {
    serve_http(fd, std::string(reinterpret_cast<const char*>(req), sizeof req));
    return;
  }
  std::uint64_t n = get_be64(req + 1);
  switch (req[0]) {
    case 'D':
    case 'S':
      send_pattern(fd, 0, n == kEndless ? SIZE_MAX : n);
      break;
    case 'U': {
      std::vector<std::uint8_t> buf(kChunk);
      std::uint64_t got = 0;
      bool ok = true;
      while (got < n) {
        ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), n - got), 0);
        if (r <= 0) return;
        ok = ok && matches(buf.data(), static_cast<std::size_t>(r), got);
        got += static_cast<std::uint64_t>(r);
      }
      std::uint8_t reply = ok ? 1 : 0;
      send_all(fd, &reply, 1);
      break;
    }
    default:
      break;
  }
  ::shutdown(fd, SHUT_WR);
}

int serve() {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4({"127.0.0.1", 0});
  a.sin_port = 0;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("ready %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::thread([ls] {
    for (;;) {
      int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      std::thread([fd] {
        serve_one(fd);
        ::close(fd);
      }).detach();
    }
  }).detach();
  for (int c; (c = std::getchar()) != EOF;) {
  }
  return 0;
}

// ---- the client

struct Target {
  HostPort via;
  std::optional<HostPort> source;  // asked for over SOCKS5 at `via`
};

// Connects to the target and, through SOCKS5 when asked, reaches the source. -1 on failure.
int open_stream(const Target& t) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = ipv4(t.via);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (t.source) {
    const std::uint8_t greeting[] = {5, 1, 0};
    std::uint8_t choice[2];
    sockaddr_in s = ipv4(*t.source);
    std::uint8_t request[10] = {5, 1, 0, 1};
    std::memcpy(request + 4, &s.sin_addr, 4);
    std::memcpy(request + 8, &s.sin_port, 2);
    std::uint8_t reply[10];
    if (!send_all(fd, greeting, sizeof greeting) || !recv_all(fd, choice, 2) || choice[1] != 0 ||
        !send_all(fd, request, sizeof request) || !recv_all(fd, reply, sizeof reply) ||
        reply[1] != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

bool send_request(int fd, char op, std::uint64_t n) {
  std::uint8_t req[9] = {static_cast<std::uint8_t>(op)};
  put_be64(req + 1, n);
  return send_all(fd, req, sizeof req);
}

// A stream with the request sent on it, or -1.
int open_request(const Target& t, char op, std::uint64_t n) {
  int fd = open_stream(t);
  if (fd >= 0 && !send_request(fd, op, n)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

struct StreamResult {
  std::uint64_t bytes = 0;
  bool error = false;
};

StreamResult download(const Target& t, Clock::time_point until) {
  StreamResult r;
  int fd = open_request(t, 'D', kEndless);
  if (fd < 0) {
    r.error = true;
    return r;
  }
  std::vector<std::uint8_t> buf(kChunk);
  while (Clock::now() < until) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      r.error = true;
      break;
    }
    if (!matches(buf.data(), static_cast<std::size_t>(n), r.bytes)) r.error = true;
    r.bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return r;
}

// Done when the sink has every byte; a stream still sending at `until` gives up with an error.
StreamResult upload(const Target& t, Clock::time_point until, std::uint64_t bytes) {
  StreamResult r;
  int fd = open_request(t, 'U', bytes);
  if (fd < 0) {
    r.error = true;
    return r;
  }
  std::uint64_t sent = 0;
  while (sent < bytes) {
    auto n = std::min<std::uint64_t>(kChunk, bytes - sent);
    if (Clock::now() >= until || !send_pattern(fd, sent, n)) {
      r.error = true;
      break;
    }
    sent += n;
  }
  std::uint8_t ok = 0;
  if (!r.error && (!recv_all(fd, &ok, 1) || ok != 1)) r.error = true;
  r.bytes = sent;
  ::close(fd);
  return r;
}

int run_streams(const Target& t, bool up, int streams, double seconds,
                std::uint64_t upload_bytes) {
  std::vector<StreamResult> results(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds));
  for (int i = 0; i < streams; ++i)
    threads.emplace_back(
        [&, i] { results[i] = up ? upload(t, until, upload_bytes) : download(t, until); });
  for (auto& th : threads) th.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t bytes = 0;
  int errors = 0;
  for (const auto& r : results) {
    bytes += r.bytes;
    errors += r.error;
  }
  std::printf("bytes %llu seconds %.4f errors %d\n", static_cast<unsigned long long>(bytes),
              took, errors);
  return 0;
}

int run_small(const Target& t, int count) {
  std::vector<double> ms;
  int errors = 0;
  std::vector<std::uint8_t> buf(kSmallReply);
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    int fd = open_request(t, 'S', kSmallReply);
    bool ok = fd >= 0 && recv_all(fd, buf.data(), buf.size()) && matches(buf.data(), buf.size(), 0);
    auto took = Clock::now() - start;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      ++errors;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  std::printf("median_ms %.3f p90_ms %.3f errors %d\n", at(0.5), at(0.9), errors);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: tunnel_load serve\n"
               "       tunnel_load down VIA SOURCE STREAMS SECONDS\n"
               "       tunnel_load up VIA SOURCE STREAMS SECONDS BYTES\n"
               "       tunnel_load small VIA SOURCE COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  if (mode == "serve") return serve();
  if (argc < 5) return usage();
  auto via = parse_host_port(argv[2]);
  if (!via) return usage();
  Target t{*via, std::nullopt};
  if (std::string_view(argv[3]) != "-") {
    t.source = parse_host_port(argv[3]);
    if (!t.source) return usage();
  }
  if (mode == "down" && argc == 6)
    return run_streams(t, false, std::atoi(argv[4]), std::atof(argv[5]), 0);
  if (mode == "up" && argc == 7)
    return run_streams(t, true, std::atoi(argv[4]), std::atof(argv[5]),
                       std::strtoull(argv[6], nullptr, 10));
  if (mode == "small") return run_small(t, std::atoi(argv[4]));
  return usage();
}
