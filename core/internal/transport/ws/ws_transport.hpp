// WebSocket (optionally over TLS) to the node, read and written as one byte stream. A front
// address (ws_ip) lets a CDN edge carry the connection while the URL, Host header and TLS
// server name still name the node. A read that fails, a time-out included, ends the reading:
// every later read fails the same way. WebSocket has no half-close: close_write() does
// nothing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/internal/transport/transport.hpp"

namespace zarvex::transport::ws {

using namespace std::chrono_literals;

struct WSTimeouts {
  Clock::duration handshake = 30s;  // connect, TLS and upgrade, on top of the caller's deadline
  Clock::duration read = 300s;      // set before every read and on every pong
  Clock::duration write = 30s;      // set before every write
  Clock::duration control = 10s;    // for each ping and pong we send
  Clock::duration heartbeat = 8s;   // between our pings
};

// Incoming messages above this fail the read.
inline constexpr std::size_t kMaxMessageSize = 512 * 1024;

// Where and how one dial of "host:port" (or a ws:// / wss:// URL) goes.
struct WSDialPlan {
  std::string url;          // full URL, for logs
  bool tls = false;         // from the URL's scheme
  std::string host_header;  // the URL's host[:port]
  std::string target;       // request path
  std::string server_name;  // TLS server name: the URL's host
  std::string connect_to;   // "host:port" of the TCP connect (ws_ip when set)
};
WSDialPlan plan_ws_dial(std::string_view address, std::string_view path, std::string_view ws_ip,
                        bool ws_tls);

class WSTransport : public Transport {
 public:
  explicit WSTransport(std::string path, WSTimeouts timeouts = {});
  ~WSTransport() override;

  // A fixed address to connect to instead of the node's host; empty for none.
  void set_ws_ip(std::string ip) { ws_ip_ = std::move(ip); }
  void set_ws_tls(bool on) { ws_tls_ = on; }

  asio::awaitable<Result<ConnectionPtr>> dial(std::string address, TimePoint deadline) override;
  Protocol protocol() const override { return "ws"; }

 private:
  struct Tls;
  std::shared_ptr<Tls> tls();

  std::string path_;
  std::string ws_ip_;
  bool ws_tls_ = false;
  WSTimeouts timeouts_;
  std::mutex tls_mu_;
  std::shared_ptr<Tls> tls_;  // made on the first TLS dial
};

}  // namespace zarvex::transport::ws
