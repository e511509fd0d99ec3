// Test helpers: a blocking loopback server run on its own threads, and a way to
// run one coroutine to its end on a fresh io_context.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/pkg/stream/connection.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using stream::Clock;

// Runs f() (a coroutine returning awaitable<void>) on one thread until everything it started
// has ended; rethrows what it threw.
template <typename F>
void run_coro(F&& f) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The error text of a result, or a note that it succeeded.
template <typename T>
std::string failure_text(const Result<T>& r) {
  return r ? std::string("<succeeded>") : r.error().text();
}

// Times one operation of a connection: the result and how long it took.
template <typename T>
struct Timed {
  Result<T> result;
  Clock::duration took;
};
template <typename T>
asio::awaitable<Timed<T>> timed(asio::awaitable<Result<T>> op) {
  auto start = Clock::now();
  auto r = co_await std::move(op);
  co_return Timed<T>{std::move(r), Clock::now() - start};
}

// True when the operation failed with a time-out no earlier than `at` and well before a
// second had passed beyond it.
template <typename T>
bool timed_out_at(const Timed<T>& t, Clock::duration at) {
  using namespace std::chrono_literals;
  return !t.result && t.result.error().is(ErrorKind::timeout) && t.took >= at - 20ms &&
         t.took < at + 2s;
}

// Accepts on host:0 and runs handler(socket) for each connection on a thread of its own.
// A connection is shut down when its handler returns; shutting the server down wakes every
// blocked accept and read.
class LoopbackServer {
 public:
  using Handler = std::function<void(tcp::socket&)>;

  explicit LoopbackServer(Handler handler, const std::string& host = "127.0.0.1")
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address(host), 0)),
        handler_(std::move(handler)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) ::shutdown(s.native_handle(), SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  // Waits until n handlers have returned: what they recorded is then complete.
  bool wait_handled(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, limit, [&] { return handled_ >= n; });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string host() const { return acceptor_.local_endpoint().address().to_string(); }
  std::string address() const { return net::join_host_port(host(), port()); }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      auto& sock = sockets_.emplace_back(std::move(s));
      workers_.emplace_back([this, &sock] {
        try {
          handler_(sock);
        } catch (const std::exception&) {
          // A client that hangs up early ends the handler; the test checks its own side.
        }
        ::shutdown(sock.native_handle(), SHUT_RDWR);
        std::lock_guard done(mu_);
        ++handled_;
        done_cv_.notify_all();
      });
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::thread thread_;
  std::mutex mu_;
  std::list<tcp::socket> sockets_;
  std::list<std::thread> workers_;
  std::condition_variable done_cv_;
  int handled_ = 0;
};

// Reads up to and including the blank line that ends an HTTP header.
inline std::string read_http_head(tcp::socket& s, std::string* extra = nullptr) {
  asio::streambuf buf;
  std::size_t n = asio::read_until(s, buf, "\r\n\r\n");
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  if (extra) *extra = all.substr(n);
  return all.substr(0, n);
}

// Sends back what arrives until the peer ends its side or the connection fails; the server
// then ends ours.
inline void echo_until_end(tcp::socket& s) {
  std::vector<char> buf(65536);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return;
    asio::write(s, asio::buffer(buf.data(), n), ec);
    if (ec) return;
  }
}

// Reads until the peer ends the stream; returns what arrived.
inline std::string read_to_end(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return out;
    out.append(buf, n);
  }
}

}  // namespace zarvex::testing
