// curl --socks5-hostname through the handler, against an HTTP/1.0 server whose response ends
// only with the end of the stream: the body must arrive whole and curl must finish.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/internal/client/socks5/testing/sockets.hpp"
#include "core/internal/client/socks5/testing/socks5_server.hpp"

namespace zarvex::socks5 {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Serves `body` once per connection, HTTP/1.0 without a length, then closes.
class Http10Server {
 public:
  // The thread captures this and starts in the constructor body, when the listener, the body and
  // the stop flag are already initialised. Connections are served one at a time, and the 100 ms
  // accept wait bounds how long a stop request goes unnoticed.
  explicit Http10Server(std::string body) : body_(std::move(body)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        Fd c = listener_.accept(100ms);
        if (!c) continue;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          Bytes b = c.recv_exact(1);
          if (b.empty()) break;
          head.push_back(static_cast<char>(b[0]));
        }
        c.send_all("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body_);
      }
    });
  }
  ~Http10Server() {
    // The flag must be set before the join, or the loop would never return. Destroying a thread
    // that is still joinable would terminate the process.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  TcpListener listener_;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct CurlRun {
  int exit_code = -1;
  std::string body;
};

CurlRun run_curl(std::uint16_t socks_port, const std::string& url) {
  std::string out = ::testing::TempDir() + "socks5_curl_body";
  // With --socks5-hostname curl sends the host name to the proxy instead of resolving it. The time
  // limit turns a stream that never ends into a non-zero exit code rather than a hung test.
  std::string cmd =
      "curl -s --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(socks_port) + " -o " +
      out + " " + url;
  CurlRun r;
  int status = std::system(cmd.c_str());
  // A child killed by a signal has no exit status of its own, so it is reported as -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  r.body = ss.str();
  std::remove(out.c_str());
  return r;
}

std::string random_body(std::size_t n) {
  // The fixed seed yields the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

Handler::RouteFn route_to(std::string action) {
  return [action = routing::rule_action(action)](std::string) -> asio::awaitable<routing::Action> {
    co_return action;
  };
}

TEST(Socks5Curl, CloseDelimitedBodyArrivesWholeDirectAndThroughTunnel) {
  const std::string body = random_body(3 << 20);
  Http10Server http(body);
  // The tunnel stands in for the node by dialling the HTTP server itself.
  DialingConnect node{http.port()};
  for (std::string action : {"direct", "proxy"}) {
    SCOPED_TRACE(action);
    Socks5Server srv(std::make_shared<Handler>(node.fn(), route_to(action), false));
    auto r = run_curl(srv.port(), "http://127.0.0.1:" + std::to_string(http.port()) + "/file");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.body.size(), body.size());
    // Compared as a boolean so that a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(r.body == body);
  }
  // Two downloads but one request: the direct pass bypasses the node callback.
  ASSERT_EQ(node.requests->size(), 1u);
  EXPECT_EQ((*node.requests)[0], (Request{5, 1, 1, "127.0.0.1", http.port()}));
}

TEST(Socks5Curl, BlockedTargetFailsTheRequest) {
  // The port is not dialled here, as the handler refuses a blocked target before it calls the node
  // callback.
  DialingConnect node{1};
  Socks5Server srv(std::make_shared<Handler>(node.fn(), route_to("block"), false));
  auto r = run_curl(srv.port(), "http://blocked.example/");
  EXPECT_EQ(r.exit_code, 97);  // CURLE_PROXY: the SOCKS5 server refused the request
  auto result = srv.next_result();
  // The first assertion guards against no result at all, the second against a success, which has
  // no error to read.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "连接被阻断: blocked.example");
}

}  // namespace
}  // namespace zarvex::socks5
