// Test support: the core's control API as a table of canned replies.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/testing/loopback.hpp"

namespace quorvane::testing_support {

// The control API as a table: path -> (status, body). Records the request lines and bodies;
// `before_reply` runs before each reply, to hold it back as a busy core would.
class FakeApi {
 public:
  // The thread starts serving from the initializer list, so a client may connect as soon as the
  // constructor returns.
  explicit FakeApi(std::map<std::string, std::pair<int, std::string>> routes,
                   std::function<void()> before_reply = {})
      : routes_(std::move(routes)),
        before_reply_(std::move(before_reply)),
        thread_([this] { serve(); }) {}
  ~FakeApi() {
    // The flag is set before the shutdown, which on Linux wakes a blocked accept4 with an error.
    // serve() then returns, and the join keeps the members alive until it has.
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return last_body_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      std::size_t need = std::string::npos;
      // The buffer is checked before each read, so body bytes that came with the head count. With
      // the blank line found at 56 and a length of 10, `need` is 56 + 4 + 10 = 70.
      while (true) {
        const auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos && need == std::string::npos) {
          std::size_t length = 0;
          const auto cl = in.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 16));
          need = head_end + 4 + length;
        }
        if (need != std::string::npos && in.size() >= need) break;
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string line = in.substr(0, in.find("\r\n"));
      // For "POST /api/v1/client/start HTTP/1.1" the spaces are at 4 and 25, which leaves the 20
      // characters between them.
      const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      {
        std::lock_guard lock(mutex_);
        // The entry keeps method and path but drops the version, as in "POST
        // /api/v1/client/start".
        requests_.push_back(line.substr(0, line.rfind(' ')));
        if (need != std::string::npos) last_body_ = in.substr(in.find("\r\n\r\n") + 4);
      }
      // This runs after the request is recorded and the lock released, so a test can call
      // requests() while the reply is held back.
      if (before_reply_) before_reply_();
      auto route = routes_.find(path);
      // Only the path picks the reply, not the method; an unlisted path gets a 404 whose body does
      // not parse as JSON.
      const auto [status, body] =
          route == routes_.end() ? std::pair<int, std::string>{404, "not json"} : route->second;
      const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::map<std::string, std::pair<int, std::string>> routes_;
  std::function<void()> before_reply_;
  Listener listener_;
  // Guards requests_ and last_body_, which the serving thread writes while tests read copies.
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string last_body_;
  std::atomic<bool> stop_{false};
  // Declared last because members are built in declaration order: serve() uses the others from its
  // first step.
  std::thread thread_;
};

inline const std::pair<int, std::string> kHealthy = {
    200, R"({"success":true,"message":"OK","data":{"status":"healthy","timestamp":1}})"};

// The supervisor on `port`, with no core program (so no stale core to end) and short pauses.
inline core_supervisor::CoreOptions fast_options(std::uint16_t port) {
  core_supervisor::CoreOptions o;
  o.api_port = port;
  o.program = "/nonexistent/zarvex-client";
  o.port_wait = std::chrono::milliseconds(5);
  o.kill_pause = std::chrono::milliseconds(5);
  o.health_poll = std::chrono::milliseconds(5);
  return o;
}

}  // namespace quorvane::testing_support
