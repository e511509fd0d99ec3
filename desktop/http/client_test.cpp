// The HTTP client's tables, and which road a request takes.
#include "desktop/http/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "desktop/testing/loopback.hpp"

namespace quorvane::http {
namespace {

// 599 stands for the codes that have no standard phrase: the number is kept and a placeholder
// follows it.
TEST(HttpClient, StatusTextsCarryTheStandardPhrase) {
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, BodiesDecodeByCharsetOrByteOrderMark) {
  EXPECT_EQ(decode_text("abc", ""), "abc");
  // The byte-order mark outranks the declared charset: read as latin1, its three bytes would come
  // out as characters before "ok".
  EXPECT_EQ(decode_text("\xEF\xBB\xBFok", "text/plain; charset=latin1"), "ok");
  // The literals are split because a hex escape takes every hex digit after it, so "\xffb" would
  // be read as one escape.
  EXPECT_EQ(decode_text("a\xff"
                        "b",
                        "text/plain"),
            "a\xEF\xBF\xBD"
            "b");
  // Byte E9 is U+00E9 in ISO-8859-1, which takes the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(decode_text("\xe9", "text/plain; charset=ISO-8859-1"), "\xC3\xA9");
  // FF FE marks little-endian UTF-16. The length of 6 is given because the text holds zero bytes,
  // where a plain C string would end.
  EXPECT_EQ(decode_text(std::string("\xFF\xFEo\0k\0", 6), ""), "ok");
}

TEST(HttpClient, HeadersWithLineBreaksAreRefused) {
  EXPECT_FALSE(header_error("Authorization", "Bearer abc"));
  EXPECT_FALSE(header_error("Authorization", "Bearer "));
  // Sent as given, the line break would end this field and start a second one.
  EXPECT_TRUE(header_error("Authorization", "Bearer a\r\nX-Injected: 1"));
  EXPECT_TRUE(header_error("Bad Name", "v"));
  EXPECT_TRUE(header_error("", "v"));
}

// A loopback listener that answers each of `count` connections with "ok".
class OkServer {
 public:
  explicit OkServer(int count) {
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        // Blocks until a client connects or the destructor shuts the listener down, which makes it
        // fail and ends the thread.
        const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::read(c, buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        // A connection closed without sending a byte is answered too but not counted, so
        // requests() tells a refused connection from a real request.
        if (!head.empty()) ++requests_;
        constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!::write(c, kReply.data(), kReply.size());
        ::close(c);
      }
    });
  }
  ~OkServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // an accept still waiting gives up
    // After finish() the thread is no longer joinable, and a second join would throw.
    if (thread_.joinable()) thread_.join();
  }
  // Waits until all `count` connections have been served.
  void finish() { thread_.join(); }
  std::uint16_t port() const { return listener_.port(); }
  int requests() const { return requests_; }

 private:
  testing_support::Listener listener_;
  // Atomic because the server's thread counts while the test's thread may read. Like the listener,
  // it is declared before the thread that uses it.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(HttpClient, OnlyADirectClientPassesByTheProxyEnvironment) {
  // A proxy that refuses every connection; the environment is read at the first request.
  const std::uint16_t refused = testing_support::free_port();
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(refused)).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  OkServer server(1);
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  Client direct;
  direct.use_proxy_environment = false;
  direct.timeout = std::chrono::seconds(10);
  const Outcome straight = perform(direct, request);
  EXPECT_EQ(straight.failure, Failure::none) << straight.description;
  EXPECT_EQ(straight.body, "ok");

  // A copy, so that the use of the proxy environment is the only difference between the two
  // requests.
  Client proxied = direct;
  proxied.use_proxy_environment = true;
  const Outcome through = perform(proxied, request);
  EXPECT_EQ(through.failure, Failure::send);
  ::unsetenv("http_proxy");
}

TEST(HttpClient, ConnectionCheckSeesBothEndsAndCanRefuseBeforeSending) {
  // Two connections, although only one request arrives: the check runs on a connection that
  // already stands, so the refused one is accepted here as well.
  OkServer server(2);
  Request request;
  request.method = "POST";
  request.body = "secret";
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  Client client;
  client.use_proxy_environment = false;
  client.timeout = std::chrono::seconds(10);
  ConnectionEnds seen;
  request.check_connection = [&](const ConnectionEnds& ends) -> std::optional<std::string> {
    seen = ends;
    return std::nullopt;
  };
  EXPECT_EQ(perform(client, request).body, "ok");
  EXPECT_EQ(seen.local_ip, "127.0.0.1");
  EXPECT_EQ(seen.remote_ip, "127.0.0.1");
  EXPECT_EQ(seen.remote_port, server.port());
  // The system picks the client's port, so the test can only ask that one was reported.
  EXPECT_GT(seen.local_port, 0);

  request.check_connection = [](const ConnectionEnds&) -> std::optional<std::string> {
    return "not that one";
  };
  const Outcome refused = perform(client, request);
  EXPECT_EQ(refused.failure, Failure::send);
  EXPECT_EQ(refused.description, "not that one");
  // Joining first makes the count final: the second connection has been read to its end by then.
  server.finish();
  EXPECT_EQ(server.requests(), 1);  // the refused request never went out
}

}  // namespace
}  // namespace quorvane::http
