// The local HTTP proxy against a SOCKS5 server of the test's own that answers each tunnel, once
// the client has ended its sending, with what it received.
#include "desktop/local_proxy/http_proxy.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvane::local_proxy {
namespace {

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

// RFC 1928 server: no authentication, CONNECT; "refused.test" is refused with code 5.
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
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }
  void tunnel(int c) {
    std::uint8_t head[4];
    std::uint8_t greeting[3];
    if (!read_exact(c, greeting, 3)) return (void)::close(c);
    write_all(c, std::string("\x05\x00", 2));
    if (!read_exact(c, head, 4)) return (void)::close(c);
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
      host = "ipv6";
    }
    std::uint8_t port[2];
    read_exact(c, port, 2);
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(host + ":" + std::to_string(port[0] * 256 + port[1]));
    }
    if (host == "refused.test") {
      write_all(c, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return (void)::close(c);
    }
    write_all(c, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    const std::string received = read_all(c);
    write_all(c, "ECHO:" + received);
    ::close(c);
  }

  std::uint16_t port_ = 0;
  int fd_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::thread thread_;
};

class HttpProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint16_t port = 0;
    ::close(listen_loopback(port));  // a free port for the proxy
    config_ = std::make_shared<HttpProxyConfig>(
        HttpProxyConfig{"127.0.0.1:" + std::to_string(socks_.port()), socks_.port(), port});
    serve_http_proxy(io_, config_, [this](const records::Result<void>& ended) {
      std::lock_guard lock(mutex_);
      ended_ = ended ? "" : ended.error();
    });
    thread_ = std::thread([this] { io_.run(); });
    for (int i = 0; i < 200 && !connect_to_proxy_ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }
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
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply = read_all(fd);
    ::close(fd);
    return reply;
  }

  FakeSocks5 socks_;
  boost::asio::io_context io_;
  std::shared_ptr<HttpProxyConfig> config_;
  std::thread thread_;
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
}

TEST_F(HttpProxy, PlainRequestIsForwardedByteForByte) {
  const std::string request =
      "GET http://origin.test/x HTTP/1.1\r\nHost: origin.test:8080\r\nProxy-Connection: keep-alive"
      "\r\n\r\n";
  EXPECT_EQ(exchange({request.substr(0, 10), request.substr(10)}), "ECHO:" + request);
  EXPECT_EQ(socks_.targets().back(), "origin.test:8080");
}

TEST_F(HttpProxy, IpTargetsGoAsAddresses) {
  EXPECT_EQ(exchange({"CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 200 Connection Established\r\n\r\nECHO:");
  EXPECT_EQ(socks_.targets().back(), "127.0.0.1:9");
}

TEST_F(HttpProxy, RefusalsAndBadRequests) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(exchange({"CONNECT refused.test:443 HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_EQ(exchange({"GET http://refused.test/ HTTP/1.1\r\nHost: refused.test\r\n\r\n"}),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("SOCKS5连接失败 refused.test:443 - "), std::string::npos) << log;
  EXPECT_NE(log.find("SOCKS5连接失败 refused.test:80 - "), std::string::npos) << log;
  EXPECT_EQ(exchange({"GET http://a/ HTTP/1.0\r\n\r\n"}), "HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_EQ(exchange({"GET /\r\n\r\n"}), "");
  EXPECT_EQ(exchange({}), "");
  // A head that never ends is decided at the limit.
  EXPECT_EQ(exchange({"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a')}),
            "HTTP/1.1 400 Bad Request\r\n\r\n");
}

TEST_F(HttpProxy, SecondListenerOnThePortFails) {
  boost::asio::io_context other;
  std::optional<std::string> ended;
  serve_http_proxy(other, config_, [&](const records::Result<void>& r) {
    ended = r ? "" : r.error();
  });
  other.run();
  ASSERT_TRUE(ended);
  EXPECT_NE(*ended, "");
  // The first still serves.
  EXPECT_EQ(exchange({"CONNECT a:1 HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 200 Connection Established\r\n\r\nECHO:");
}

TEST_F(HttpProxy, ManyConnectionsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      const std::string body = "n" + std::to_string(i);
      if (exchange({"CONNECT h:" + std::to_string(1000 + i) + " HTTP/1.1\r\n\r\n" + body}) ==
          "HTTP/1.1 200 Connection Established\r\n\r\nECHO:" + body) {
        ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 32);
}

}  // namespace
}  // namespace quorvane::local_proxy
