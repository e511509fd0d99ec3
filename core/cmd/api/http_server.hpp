// The control API's HTTP/1.1 server on the loopback address: exact-path routes, the method
// check, and the local-caller check. Beast stays inside the .cpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/pkg/result/result.hpp"

namespace zarvex::api {

namespace asio = boost::asio;

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Close the connection without any reply.
  bool drop = false;
};

using Handler = std::function<asio::awaitable<HttpReply>(HttpRequest)>;

struct Route {
  std::string method;
  std::string path;
  std::string description;  // shown in the banner
  Handler handler;
};

class HttpServer {
 public:
  HttpServer(asio::any_io_executor ex, int port, std::vector<Route> routes);
  ~HttpServer();

  // Binds 127.0.0.1:port; the error text is the socket layer's.
  Result<void> listen();
  // Serves until close(); runs on the server's executor.
  asio::awaitable<void> serve();
  void close();

  int port() const { return port_; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_;
  std::vector<Route> routes_;
};

}  // namespace zarvex::api
