#include "core/cmd/api/http_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/cmd/api/envelope.hpp"
#include "core/pkg/net/peer_owner.hpp"

namespace zarvex::api {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// A start configuration is a few hundred bytes; a batch of a few thousand nodes stays far
// below this.
constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr std::size_t kHeaderLimit = 8 * 1024;
// Connections of our own user served at once; see Connections.
constexpr std::size_t kMaxConnections = 64;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kForbiddenOtherUser = "Forbidden: caller runs as another user";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only a caller on this machine that addressed us by a loopback name: a web page (it sends
// Origin) or a rebinding DNS name (foreign Host) is refused.
bool local_caller(const http::request<http::string_body>& req, int port) {
  if (req.find(http::field::origin) != req.end()) return false;
  auto host = req[http::field::host];
  auto p = std::to_string(port);
  for (std::string_view allowed : {"127.0.0.1", "localhost", "[::1]"})
    if (iequals(host, std::string(allowed) + ":" + p)) return true;
  return false;
}

HttpReply plain(int status, std::string body) {
  return HttpReply{status, "text/plain; charset=utf-8", std::move(body), false};
}

// The connections of our own user being served. At the cap the one that has waited longest
// for its next request makes room; when every one is busy with a request, the newcomer is
// closed. Other users' connections never get here: they are answered and closed at accept.
class Connections {
  struct Entry {
    std::function<void()> drop;  // closes the connection from any thread
    bool idle = true;            // waiting for (or reading) its next request
    bool dropped = false;
  };

 public:
  using Ticket = std::list<Entry>::iterator;

  std::optional<Ticket> admit(std::function<void()> drop) {
    std::lock_guard lock(mu_);
    if (live_ >= kMaxConnections) {
      auto oldest_idle = std::find_if(entries_.begin(), entries_.end(),
                                      [](const Entry& e) { return e.idle; });
      if (oldest_idle == entries_.end()) return std::nullopt;
      oldest_idle->drop();
      oldest_idle->dropped = true;  // on its way out: neither counted nor picked again
      oldest_idle->idle = false;
      --live_;
    }
    entries_.push_back(Entry{std::move(drop), true, false});
    ++live_;
    return std::prev(entries_.end());
  }

  // The list is kept in the order connections became idle, oldest first.
  void set_idle(Ticket t, bool idle) {
    std::lock_guard lock(mu_);
    if (t->dropped) return;
    t->idle = idle;
    if (idle) entries_.splice(entries_.end(), entries_, t);
  }

  void leave(Ticket t) {
    std::lock_guard lock(mu_);
    if (!t->dropped) --live_;
    entries_.erase(t);
  }

 private:
  std::mutex mu_;
  std::list<Entry> entries_;
  std::size_t live_ = 0;
};

}  // namespace

struct HttpServer::Impl {
  explicit Impl(asio::any_io_executor ex) : ex(ex), acceptor(ex) {}
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  Connections connections;
};

HttpServer::HttpServer(asio::any_io_executor ex, int port, std::vector<Route> routes)
    : impl_(std::make_unique<Impl>(ex)), port_(port), routes_(std::move(routes)) {}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::listen() {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port_));
  auto& a = impl_->acceptor;
  auto failed = [&](const char* op) {
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    boost::system::error_code ignored;
    a.close(ignored);
    return fail(fmt::format("listen tcp 127.0.0.1:{}: {}: {}", port_, op, m));
  };
  a.open(ep.protocol(), ec);
  if (ec) return failed("socket");
  ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return failed("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  return {};
}

void HttpServer::close() {
  asio::post(impl_->ex, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
}

namespace {

// Another user on this machine must not drive our tunnel, nor make us hold its bytes: the
// refusal goes out at once, nothing of the request is read, and the connection is closed.
// The reply fits an empty send buffer, so the write never waits.
void refuse_other_user(tcp::socket& socket) {
  static const std::string reply = [] {
    const std::string body = envelope_text(false, kForbiddenOtherUser);
    return fmt::format(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
  }();
  (void)::send(socket.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(socket.native_handle(), SHUT_WR);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// A request the parser refused before it was whole: its status, and the connection ends.
std::optional<HttpReply> refusal_for(const beast::error_code& ec) {
  if (ec == http::error::header_limit)
    return HttpReply{431, "application/json",
                     envelope_text(false, "Request header fields too large"), false};
  if (ec == http::error::body_limit)
    return HttpReply{413, "application/json",
                     envelope_text(false, fmt::format("Request body too large (at most {} bytes)",
                                                      kBodyLimit)),
                     false};
  return std::nullopt;
}

asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream,
                                       const std::vector<Route>& routes, int port,
                                       Connections& connections, Connections::Ticket ticket) {
  struct Leave {
    Connections& c;
    Connections::Ticket t;
    ~Leave() { c.leave(t); }
  } leave{connections, ticket};
  beast::flat_buffer buffer;
  for (;;) {
    connections.set_idle(ticket, true);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream->expires_after(kReadTimeout);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_tuple);
    (void)n;
    connections.set_idle(ticket, false);
    const auto refused = refusal_for(ec);
    if (ec && !refused) break;
    auto req = parser.release();
    const auto write_deadline = std::chrono::steady_clock::now() + kWriteTimeout;
    stream->expires_never();

    HttpReply reply;
    std::string target(req.target());
    if (refused) {
      reply = *refused;
      req.version(11);
      req.keep_alive(false);
    } else if (!local_caller(req, port)) {
      reply = {403, "application/json", envelope_text(false, "Forbidden: not a local caller"), false};
    } else {
      const Route* route = nullptr;
      for (const auto& r : routes)
        if (r.path == target) route = &r;
      if (!route) {
        reply = plain(404, "404 page not found\n");
      } else if (std::string_view(req.method_string()) != route->method) {
        reply = plain(405, "Method not allowed\n");
      } else {
        // Named, not a temporary: GCC 12 destroys temporaries inside co_await twice.
        HttpRequest request{std::string(req.method_string()), target, std::move(req.body())};
        auto pending = route->handler(std::move(request));
        reply = co_await std::move(pending);
      }
    }
    if (reply.drop) break;

    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    if (reply.content_type.starts_with("text/plain"))
      res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    stream->expires_at(write_deadline);
    boost::system::error_code wec;
    if (!refused && req.method() == http::verb::head) {
      // A reply to HEAD has the header only.
      http::response_serializer<http::string_body> sr(res);
      std::tie(wec, std::ignore) = co_await http::async_write_header(*stream, sr, use_tuple);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(*stream, res, use_tuple);
    }
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> HttpServer::serve() {
  auto& a = impl_->acceptor;
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    tcp::socket socket(asio::make_strand(impl_->ex));
    auto [ec] = co_await a.async_accept(socket, use_tuple);
    if (ec == asio::error::operation_aborted || !a.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait and go on rather than stop serving.
      asio::steady_timer t(impl_->ex, delay);
      co_await t.async_wait(use_tuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // The owner is known at accept: decided before a byte is read.
    if (!net::tcp_peer_is_same_user(socket.native_handle())) {
      refuse_other_user(socket);
      continue;
    }
    auto ex = socket.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto ticket = impl_->connections.admit(
        [ex, weak = std::weak_ptr<beast::tcp_stream>(stream)] {
          asio::post(ex, [weak] {
            if (auto s = weak.lock()) {
              beast::error_code ignored;
              s->socket().close(ignored);
            }
          });
        });
    if (!ticket) {
      beast::error_code ignored;
      stream->socket().close(ignored);
      continue;
    }
    asio::co_spawn(
        ex, serve_connection(std::move(stream), routes_, port_, impl_->connections, *ticket),
        asio::detached);
  }
}

}  // namespace zarvex::api
