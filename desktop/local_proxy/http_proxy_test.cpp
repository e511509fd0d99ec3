// The local HTTP proxy against a SOCKS5 server of the test's own that plays every target itself:
// CONNECT targets on port 443 echo what they received once the client has ended its sending;
// other targets are HTTP/1.1 servers that name themselves in each answer.
#include "desktop/local_proxy/http_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>


#include "core/pkg/async/io_pool.hpp"
#include "desktop/local_proxy/framing.hpp"
#include "desktop/local_proxy/request.hpp"

namespace quorvane::local_proxy {
namespace {

using namespace std::chrono_literals;

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const auto got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads one request (head and body) from `fd` into `buffered`'s front; empty at
// the end of the stream.
std::string read_request(int fd, std::string& buffered) {
  char buf[4096];
  while (true) {
    const auto head_end = buffered.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t end = std::string::npos;
      const std::string_view head(buffered.data(), head_end);
      const auto cl = head.find("Content-Length: ");
      if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
        // This server's clients send no trailers.
        const auto last = buffered.find("\r\n0\r\n\r\n", head_end + 2);
        if (last != std::string::npos) end = last + 7;
      } else {
        const std::size_t length =
            cl != std::string::npos ? std::stoul(std::string(head.substr(cl + 16))) : 0;
        if (buffered.size() >= head_end + 4 + length) end = head_end + 4 + length;
      }
      if (end != std::string::npos) {
        std::string request = buffered.substr(0, end);
        buffered.erase(0, end);
        return request;
      }
    }
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    buffered.append(buf, static_cast<std::size_t>(n));
  }
}

// What "evil.test" answers to the first request on a connection, in pieces sent a little apart;
// every later request there it answers as if it were the request's own host.
struct Script {
  std::vector<std::string> pieces;
  bool close_after = false;
};

// RFC 1928 server: no authentication, CONNECT. "refused.test" is refused with code 5,
// "silent.test" is never answered, "evil.test" follows the script.
class FakeSocks5 {
 public:
  FakeSocks5() : fd_(listen_loopback(port_)), thread_([this] { serve(); }) {}
  ~FakeSocks5() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : tunnels_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  static std::string hex(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
  }
  // Past what one read takes, so that bodies also go by without being looked at.
  static const std::string& large_body() {
    static const std::string body = [] {
      std::string b(3 << 20, '\0');
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7) % 26);
      return b;
    }();
    return body;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

 private:
  void serve() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && errno == EMFILE) {  // the descriptor test starves us too
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (c < 0) return;
      tunnels_.emplace_back([this, c] {
        tunnel(c);
        ::close(c);
      });
    }
  }
  void tunnel(int c) {
    std::uint8_t head[4];
    std::uint8_t greeting[3];
    if (!read_exact(c, greeting, 3)) return;
    write_all(c, std::string("\x05\x00", 2));
    if (!read_exact(c, head, 4)) return;
    std::string host;
    if (head[3] == 1) {
      std::uint8_t a[4];
      read_exact(c, a, 4);
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
             "." + std::to_string(a[3]);
    } else if (head[3] == 3) {
      std::uint8_t len = 0;
      read_exact(c, &len, 1);
      host.resize(len);
      read_exact(c, reinterpret_cast<std::uint8_t*>(host.data()), len);
    } else {
      std::uint8_t a[16];
      read_exact(c, a, 16);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, a, text, sizeof text);
      host = "[" + std::string(text) + "]";
    }
    std::uint8_t port_bytes[2];
    read_exact(c, port_bytes, 2);
    const int port = port_bytes[0] * 256 + port_bytes[1];
    const std::string target = host + ":" + std::to_string(port);
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    if (host == "silent.test") {
      read_all(c);
      return;
    }
    if (host == "refused.test") {
      write_all(c, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    write_all(c, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    if (host == "evil.test") {
      std::unique_lock lock(mutex_);
      const Script script = script_;
      lock.unlock();
      serve_script(c, script);
    } else if (port == 443) {
      write_all(c, "ECHO:" + read_all(c));
    } else {
      serve_http(c, target);
    }
  }
  static void serve_script(int c, const Script& script) {
    std::string buffered;
    if (read_request(c, buffered).empty()) return;
    for (const auto& piece : script.pieces) {
      write_all(c, piece);
      std::this_thread::sleep_for(50ms);
    }
    if (script.close_after) return;
    if (script.pieces.front().starts_with("HTTP/1.1 101")) {  // a protocol of its own: echo
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
        write_all(c, "ECHO:" + std::string(buf, static_cast<std::size_t>(n)));
      }
      return;
    }
    // Whatever else arrives here is answered in the name of its own host.
    while (true) {
      const std::string request = read_request(c, buffered);
      if (request.empty()) return;
      const auto host = request.find("Host: ");
      const std::string body =
          request.substr(host + 6, request.find("\r\n", host) - host - 6) + ":80\n" + request;
      write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
    }
  }
  // Each answer's body is the target's name, a line break and the request it answers.
  static void serve_http(int c, const std::string& target) {
    std::string buffered;
    while (true) {
      std::string request = read_request(c, buffered);
      if (request.empty()) return;
      const std::string line = request.substr(0, request.find("\r\n"));
      std::string body = target + "\n" + request;
      if (line.find("/large ") != std::string::npos) body += large_body();
      const auto length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
      if (line.find("/chunked ") != std::string::npos) {
        write_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab,\r\n" +
                         hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n");
      } else if (line.starts_with("HEAD ")) {
        write_all(c, "HTTP/1.1 200 OK\r\n" + length + "\r\n");
      } else if (line.find("/close ") != std::string::npos) {
        write_all(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
        return;
      } else {
        write_all(c, "HTTP/1.1 200 OK\r\n" + length + "\r\n" + body);
      }
    }
  }

  std::uint16_t port_ = 0;
  int fd_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  Script script_;
  std::vector<std::thread> tunnels_;
  std::thread thread_;
};

// A client connection to the proxy that reads one response at a time.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {
    const timeval limit{10, 0};  // a proxy that hangs fails the test rather than stalling it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(std::string_view text) { write_all(fd_, text); }
  void limit_send_buffer() {
    const int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // False when the connection failed before all of it was sent.
  bool send_whole(std::string_view text) {
    while (!text.empty()) {
      const auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Up to n bytes, fewer when the stream ends first.
  std::string take(std::size_t n) {
    char buf[4096];
    while (buffered_.size() < n) {
      const auto got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      buffered_.append(buf, static_cast<std::size_t>(got));
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, out.size());
    return out;
  }
  // One response read the way browsers read them, leniently: every 1xx is passed over (so is a
  // 101 nobody asked for), a body is chunked when Transfer-Encoding names chunked anywhere in
  // HTTP/1.1, else as long as Content-Length says, else runs to the close. The body; none when
  // the connection ended before a response.
  std::optional<std::string> browser_response(bool to_head = false) {
    while (true) {
      std::size_t end = std::string::npos;
      while ((end = head_end()) == std::string::npos) {
        if (!more()) return std::nullopt;
      }
      std::string head = buffered_.substr(0, end);
      buffered_.erase(0, end);
      std::erase(head, '\r');
      const int status = std::atoi(head.c_str() + head.find(' ') + 1);
      if (status >= 100 && status < 200) continue;
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto te = lower.find("\ntransfer-encoding:");
      const bool chunked = !head.starts_with("HTTP/1.0") && te != std::string::npos &&
                           lower.substr(te, lower.find('\n', te + 1) - te).find("chunked") !=
                               std::string::npos;
      const auto cl = lower.find("\ncontent-length:");
      if (to_head || status == 204 || status == 304) return "";
      if (chunked) return chunked_body();
      if (cl != std::string::npos) return body_of(std::stoul(lower.substr(cl + 16)));
      while (more()) {
      }
      return std::exchange(buffered_, {});
    }
  }
  // One response, as the bytes that came; empty when the stream ended before one.
  std::string response(bool to_head = false) {
    auto framing = MessageFraming::response({.head = to_head});
    std::string out;
    char buf[4096];
    while (true) {
      if (!buffered_.empty()) {
        const auto step = framing.feed(bytes_of(buffered_));
        out += buffered_.substr(0, step.consumed);
        buffered_.erase(0, step.consumed);
        if (step.error) return out + "<malformed>";
        if (step.done) return out;
      }
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out + std::exchange(buffered_, {});
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when the proxy has closed the connection (after what was already read).
  bool closed() {
    char byte;
    return buffered_.empty() && ::read(fd_, &byte, 1) == 0;
  }

 private:
  bool more() {
    char buf[4096];
    const auto n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // After the first empty line, its line ends CRLF or bare LF.
  std::size_t head_end() const {
    for (std::size_t i = buffered_.find('\n'); i != std::string::npos; i = buffered_.find('\n', i + 1)) {
      if (buffered_.compare(i + 1, 1, "\n") == 0) return i + 2;
      if (buffered_.compare(i + 1, 2, "\r\n") == 0) return i + 3;
    }
    return std::string::npos;
  }
  std::string line() {
    std::size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos && more()) {
    }
    std::string out = buffered_.substr(0, end);
    buffered_.erase(0, end == std::string::npos ? end : end + 1);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }
  std::string body_of(std::size_t n) {
    while (buffered_.size() < n && more()) {
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, out.size());
    return out;
  }
  std::string chunked_body() {
    std::string out;
    while (true) {
      const auto size = std::strtoul(line().c_str(), nullptr, 16);
      if (size == 0) {
        while (!line().empty()) {
        }
        return out;
      }
      out += body_of(size);
      line();
    }
  }

  int fd_;
  std::string buffered_;
};

std::string ok_from(const std::string& target, const std::string& request) {
  std::string body = target + "\n" + request;
  if (request.find("/large ") != std::string::npos) body += FakeSocks5::large_body();
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked_from(const std::string& target, const std::string& request) {
  const std::string body = target + "\n" + request;
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab,\r\n" +
         FakeSocks5::hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
}

class HttpProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint16_t port = 0;
    ::close(listen_loopback(port));  // a free port for the proxy
    config_ = std::make_shared<HttpProxyConfig>();
    config_->socks_addr = "127.0.0.1:" + std::to_string(socks_.port());
    config_->socks_port = socks_.port();
    config_->listen_port = port;
    config_->client_idle_limit = 1s;
    config_->connect_limit = 1s;
    config_->transfer_idle_limit = 5s;
    serve_http_proxy(pool_, config_, [this](const records::Result<void>& ended) {
      std::lock_guard lock(mutex_);
      ended_ = ended ? "" : ended.error();
    });
    for (int i = 0; i < 200 && !connect_to_proxy_ok(); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override { pool_.stop(); }
  bool connect_to_proxy_ok() {
    const int fd = dial();
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  int dial() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(config_->listen_port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Sends the pieces with a pause between them, ends the sending, returns all that came back.
  std::string exchange(std::vector<std::string> pieces) {
    const int fd = dial();
    for (const auto& p : pieces) {
      write_all(fd, p);
      std::this_thread::sleep_for(20ms);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply = read_all(fd);
    ::close(fd);
    return reply;
  }
  std::optional<std::string> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  FakeSocks5 socks_;
  zarvex::async::IoPool pool_{2};
  std::shared_ptr<HttpProxyConfig> config_;
  std::mutex mutex_;
  std::optional<std::string> ended_;
};

TEST_F(HttpProxy, ConnectTunnelsWithEarlyBytesAndHalfClose) {
  // The head split over three segments, the first tunnel bytes sent ahead of our answer.
  const std::string reply =
      exchange({"CONNECT example.com:4", "43 HTTP/1.1\r\nHost: example.com:443\r\n", "\r\nEARLY",
                "-LATER"});
  EXPECT_EQ(reply, "HTTP/1.1 200 Connection Established\r\n\r\nECHO:EARLY-LATER");
  EXPECT_EQ(socks_.targets().back(), "example.com:443");
  EXPECT_EQ(exchange({"CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 200 Connection Established\r\n\r\nECHO:");
  EXPECT_EQ(socks_.targets().back(), "127.0.0.1:443");  // an IP target goes as an address
}

TEST_F(HttpProxy, EachRequestOnAConnectionGoesToItsOwnHost) {
  const std::string a1 = "GET http://a.test:8080/1 HTTP/1.1\r\nHost: a.test:8080\r\n\r\n";
  const std::string a2 = "POST http://a.test:8080/2 HTTP/1.1\r\nHost: a.test:8080\r\n"
                         "Content-Length: 4\r\n\r\nBODY";
  const std::string b = "GET http://b.test/x HTTP/1.1\r\nHost: b.test\r\n"
                        "Proxy-Connection: keep-alive\r\n\r\n";
  const std::string a3 = "GET http://a.test:8080/3 HTTP/1.1\r\nHost: a.test:8080\r\n\r\n";
  Client client(dial());
  for (const auto& [request, target] :
       {std::pair{a1, "a.test:8080"}, {a2, "a.test:8080"}, {b, "b.test:80"}, {a3, "a.test:8080"}}) {
    client.send(request);
    EXPECT_EQ(client.response(), ok_from(target, request));  // forwarded byte for byte
  }
  // The upstream is kept while the host stays the same, and opened anew when it changes.
  EXPECT_EQ(socks_.targets(),
            (std::vector<std::string>{"a.test:8080", "b.test:80", "a.test:8080"}));
}

// Bodies larger than a read pass by in both directions, and each request still goes to its own
// host afterwards.
TEST_F(HttpProxy, LargeBodiesOnAKeptConnection) {
  const std::string body = FakeSocks5::large_body();
  const std::string up = "POST http://a.test/large HTTP/1.1\r\nHost: a.test\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string down = "GET http://b.test/large HTTP/1.1\r\nHost: b.test\r\n\r\n";
  const std::string small = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n";
  Client client(dial());
  std::thread sending([&] { client.send(up); });
  EXPECT_TRUE(client.response() == ok_from("a.test:80", up));
  sending.join();
  for (const auto& [request, target] : {std::pair{down, "b.test:80"}, {small, "a.test:80"}}) {
    client.send(request);
    EXPECT_TRUE(client.response() == ok_from(target, request)) << request;
  }
}

TEST_F(HttpProxy, PipelinedRequestsAnsweredInOrder) {
  const std::string a = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string b = "GET http://b.test/ HTTP/1.1\r\nHost: b.test\r\n\r\n";
  Client client(dial());
  client.send(a + "\r\n" + b);  // an empty line between requests is allowed
  EXPECT_EQ(client.response(), ok_from("a.test:80", a));
  EXPECT_EQ(client.response(), ok_from("b.test:80", b));
}

TEST_F(HttpProxy, ResponsesOfEveryFramingEndWhereTheyShould) {
  const std::string chunked_request =
      "POST http://a.test/chunked HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nBODY\r\n0\r\n\r\n";
  const std::string head = "HEAD http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string plain = "GET http://a.test/p HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string closing = "GET http://a.test/close HTTP/1.1\r\nHost: a.test\r\n\r\n";
  Client client(dial());
  client.send(chunked_request);
  EXPECT_EQ(client.response(), chunked_from("a.test:80", chunked_request));
  client.send(head);
  EXPECT_EQ(client.response(true), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                       std::to_string(std::string("a.test:80\n").size() +
                                                      head.size()) +
                                       "\r\n\r\n");
  client.send(plain);
  EXPECT_EQ(client.response(), ok_from("a.test:80", plain));
  // A response that runs to the close ends the client's connection after it.
  client.send(closing);
  EXPECT_EQ(client.response(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\na.test:80\n" + closing);
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(socks_.targets().size(), 1u);
}

// A response of "evil.test" and what the client gets of it before its next request.
struct ResponseCase {
  const char* title;
  std::string method;  // GET or HEAD
  std::string extra;   // header lines the request adds
  Script answer;
  std::string forwarded;  // what reaches the client
  bool kept;              // the connection then carries the next request; else it is closed
};

const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
const std::string kUpgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";

std::vector<ResponseCase> response_cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n" + kUpgrade + "\r\n";
  const std::string head_5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string chunk_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n";
  return {
      {"a 101 nobody asked for, then an answer", "GET", "",
       {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + ok}}, kBadGateway, false},
      {"a 101 answering an upgrade", "GET", kUpgrade, {{switching}}, switching, false},
      {"100 Continue, then the answer", "GET", "", {{"HTTP/1.1 100 Continue\r\n\r\n" + ok}},
       "HTTP/1.1 100 Continue\r\n\r\n" + ok, true},
      {"103 Early Hints, then the answer", "GET", "",
       {{"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", ok}},
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + ok, true},
      {"chunked, then gzip", "GET", "",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"}}, kBadGateway,
       false},
      {"chunked beside a length", "GET", "",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}},
       kBadGateway, false},
      {"chunked in HTTP/1.0", "GET", "",
       {{"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}}, kBadGateway, false},
      {"a folded Transfer-Encoding", "GET", "",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n"}},
       kBadGateway, false},
      {"bare LF line ends", "GET", "", {{"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}},
       kBadGateway, false},
      {"a HEAD answer with a body after it", "HEAD", "", {{head_5 + "SMUGG"}}, head_5, true},
      {"a 204 with a body after it", "GET", "",
       {{"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nSMUGG"}},
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true},
      {"a 304 with a body after it", "GET", "",
       {{"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nSMUGG"}},
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true},
      {"more bytes than the length says", "GET", "", {{ok + "HTTP/1.1 200 OK\r\n\r\nevil"}}, ok,
       true},
      {"chunked, last", "GET", "",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true},
      {"a broken chunk after the head went out", "GET", "", {{chunk_head, "zz\r\n"}}, chunk_head,
       false},
      {"a broken chunk read with the head", "GET", "", {{chunk_head + "zz\r\n"}}, kBadGateway,
       false},
      {"a body that runs to the close", "GET", "", {{"HTTP/1.1 200 OK\r\n\r\nall of it"}, true},
       "HTTP/1.1 200 OK\r\n\r\nall of it", false},
  };
}

std::string request_to(const std::string& host, const std::string& method = "GET",
                       const std::string& extra = "") {
  return method + " http://" + host + "/x HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// Forwarded only when framed beyond doubt; refused with a 502 while nothing of it went out.
TEST_F(HttpProxy, ResponsesFramedAsBrowsersReadThem) {
  testing::internal::CaptureStderr();
  for (const auto& c : response_cases()) {
    SCOPED_TRACE(c.title);
    socks_.set_script(c.answer);
    Client client(dial());
    client.send(request_to("evil.test", c.method, c.extra));
    EXPECT_EQ(client.take(c.forwarded.size()), c.forwarded);
    if (!c.extra.empty()) {  // upgraded: a tunnel to the server both ways
      client.send("PING");
      EXPECT_EQ(client.take(9), "ECHO:PING");
      continue;
    }
    if (!c.kept) {
      EXPECT_TRUE(client.closed());
      continue;
    }
    const std::string next = request_to("good.test");
    client.send(next);
    EXPECT_EQ(client.response(), ok_from("good.test:80", next));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("HTTP传输错误: malformed message: chunked is not the last transfer coding"),
            std::string::npos)
      << log;
}

// A client that keeps its connection, reads each answer as a browser does and then asks another
// host: that host answers, or the connection is closed. Never the first server in its name.
TEST_F(HttpProxy, NextRequestReachesItsOwnHostAfterEveryResponse) {
  testing::internal::CaptureStderr();
  for (const auto& c : response_cases()) {
    if (!c.extra.empty()) continue;  // an upgraded connection carries no more requests
    SCOPED_TRACE(c.title);
    socks_.set_script(c.answer);
    Client client(dial());
    client.send(request_to("evil.test", c.method));
    client.browser_response(c.method == "HEAD");
    client.send(request_to("good.test"));
    const auto next = client.browser_response();
    if (next) {
      EXPECT_TRUE(next->starts_with("good.test:80\n")) << *next;
    }
  }
  testing::internal::GetCapturedStderr();
}

// A client such as curl sends its whole request before it reads: a reset while it still sends
// would fail its send, and it would never see our answer.
TEST_F(HttpProxy, OversizedHeadGets431BeforeACleanEnd) {
  Client client(dial());
  client.limit_send_buffer();  // so that much of the head is still unsent when we answer
  const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(896 << 10, 'a');
  EXPECT_TRUE(client.send_whole(head));
  EXPECT_EQ(client.take(1000), "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
}

TEST_F(HttpProxy, BracketedIPv6GoesAsAnAddress) {
  EXPECT_EQ(exchange({"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 200 Connection Established\r\n\r\nECHO:");
  EXPECT_EQ(socks_.targets().back(), "[2001:db8::1]:443");
  const std::string plain = "GET http://[::1]:8080/ HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n";
  Client client(dial());
  client.send(plain);
  EXPECT_EQ(client.response(), ok_from("[::1]:8080", plain));
}

TEST_F(HttpProxy, RefusalsAndBadRequests) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(exchange({"CONNECT refused.test:443 HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_EQ(exchange({"GET http://refused.test/ HTTP/1.1\r\nHost: refused.test\r\n\r\n"}),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_EQ(exchange({"GET http://silent.test/ HTTP/1.1\r\nHost: silent.test\r\n\r\n"}),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");  // after the connect's time limit
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("SOCKS5连接失败 refused.test:443 - "), std::string::npos) << log;
  EXPECT_NE(log.find("SOCKS5连接失败 refused.test:80 - "), std::string::npos) << log;
  EXPECT_NE(log.find("SOCKS5连接失败 silent.test:80 - no answer within 1000 ms"),
            std::string::npos) << log;
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n\r\n";
  EXPECT_EQ(exchange({"GET http://a/ HTTP/1.0\r\n\r\n"}), bad);
  EXPECT_EQ(exchange({"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n"}), bad);
  EXPECT_EQ(exchange({"GET / HTTP/1.1\r\nHost: a\r\n"}), bad);  // ended inside the head
  EXPECT_EQ(exchange({"GET https://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"}), bad);
  EXPECT_EQ(exchange({"GET / HTTP/1.1\r\nHost: a.test\r\nX: 1\r\n 2\r\n\r\n"}), bad);
  EXPECT_EQ(exchange({"GET /\r\n\r\n"}), "");
  EXPECT_EQ(exchange({}), "");
  EXPECT_EQ(exchange({"GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a')}),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
  // None of these reached an upstream but the three named.
  EXPECT_EQ(socks_.targets().size(), 3u);
}

TEST_F(HttpProxy, IdleClientsAreClosed) {
  const auto began = std::chrono::steady_clock::now();
  Client silent(dial());
  EXPECT_TRUE(silent.closed());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
  // Also between requests.
  Client kept(dial());
  const std::string request = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n";
  kept.send(request);
  EXPECT_EQ(kept.response(), ok_from("a.test:80", request));
  EXPECT_TRUE(kept.closed());
}

TEST_F(HttpProxy, SecondListenerOnThePortFails) {
  zarvex::async::IoPool other(1);
  std::promise<std::string> ended;
  serve_http_proxy(other, config_, [&](const records::Result<void>& r) {
    ended.set_value(r ? "" : r.error());
  });
  EXPECT_NE(ended.get_future().get(), "");
  // The first still serves.
  EXPECT_EQ(exchange({"CONNECT a:443 HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 200 Connection Established\r\n\r\nECHO:");
}

TEST_F(HttpProxy, ManyConnectionsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      const std::string body = "n" + std::to_string(i);
      if (exchange({"CONNECT h" + std::to_string(i) + ":443 HTTP/1.1\r\n\r\n" + body}) ==
          "HTTP/1.1 200 Connection Established\r\n\r\nECHO:" + body) {
        ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 32);
}

std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The sanitizers' runtime checks an object's type by reading it through a pipe; out of
// descriptors, that check reports sound objects as bad. The plain build runs this test.
#if defined(__SANITIZE_ADDRESS__)  // GCC
constexpr bool kSanitized = true;
#elif defined(__has_feature)  // clang
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST_F(HttpProxy, AcceptPausesWhileOutOfDescriptorsAndRecovers) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  testing::internal::CaptureStderr();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Twice: the proxy may still be closing the connection SetUp made to see it listening.
  for (int round = 0; round < 2; ++round) {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    std::this_thread::sleep_for(100ms);
  }
  ::close(fillers.back());  // room for the client's own socket, none for the proxy's
  fillers.pop_back();
  Client client(dial());
  client.send("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");

  const auto cpu_before = cpu_time();
  std::this_thread::sleep_for(500ms);
  const auto spent = cpu_time() - cpu_before;
  EXPECT_FALSE(ended()) << "the accept loop stopped";

  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_NE(client.response().find("a.test:80\n"), std::string::npos);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LT(spent, 150ms) << "the accept loop spins";
  const std::string line = "HTTP代理接受连接失败，稍后重试: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "one line per spell";
}

}  // namespace
}  // namespace quorvane::local_proxy
