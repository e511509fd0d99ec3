// The desktop client's one HTTP client, over libcurl: blocking, meant for worker threads. A
// client is a set of options (user agent, time-out, one pinned host, proxy use); every request
// gets its own handle, opens its sockets close-on-exec, verifies the peer's certificate and host
// name, and follows the proxy environment unless the client goes direct. The backend client
// and the proxy core's control-API client both use it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/records/result.hpp"

namespace quorvane::http {

struct Client {
  std::string user_agent;  // none is sent when empty
  // On the whole request, body included; none waits without end.
  std::optional<std::chrono::milliseconds> timeout;
  // "host:port:address" for CURLOPT_RESOLVE: that host and port connect to that address only.
  std::optional<std::string> resolve;
  // False: straight to the server, whatever the proxy environment says (the core's loopback API).
  bool use_proxy_environment = true;
};

// The two ends of a connection the client made, as libcurl reports them.
struct ConnectionEnds {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  // Limit for sending and receiving the reply's head; the body read is not covered.
  std::optional<std::chrono::milliseconds> head_limit;
  // Asked once the connection stands, before a byte of the request goes out; an error text
  // refuses the server, and the request fails as not sent, with that text.
  std::function<std::optional<std::string>(const ConnectionEnds&)> check_connection;
};

enum class Failure {
  none,
  send,        // no reply head: connection, TLS, time-out, bad URL, rejected header
  head_limit,  // the head did not arrive within head_limit
  read,        // the head arrived, the body did not
};

struct Outcome {
  Failure failure = Failure::none;
  std::string description;  // the failing facility's own text
  long status = 0;          // kept once the head arrived
  std::string content_type;
  std::string body;                           // raw bytes
  std::chrono::milliseconds head_elapsed{0};  // start to the end of the reply's head
};

Outcome perform(const Client& client, const Request& request);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(long status);

// The body as text in the charset of its Content-Type (UTF-8 by default; a byte-order mark
// decides instead and is dropped), malformed sequences replaced by U+FFFD.
std::string decode_text(std::string_view body, std::string_view content_type);

// "ip:port" as a socket address: dotted IPv4, or IPv6 in square brackets. The error is the
// parser's description.
records::Result<std::string> parse_socket_address(std::string_view text);

struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;
};
records::Result<UrlParts> parse_url(std::string_view url);

// A client whose URL host connects to ip only (certificate and name checks stay the host's):
// port from the URL, else 443 for "https" and 80 for anything else. A failure is the caller's
// text for its step (the URL, its host, the address), then the parser's description.
struct PinTexts {
  std::string_view url, host, address;
};
records::Result<Client> pin_client(std::string_view ip, std::string_view url, Client base,
                                   const PinTexts& texts);

// A header the client would put on the wire as given; the error is its description.
std::optional<std::string> header_error(std::string_view name, std::string_view value);

}  // namespace quorvane::http
