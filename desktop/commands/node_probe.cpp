/*
 * Tests a tunnel by holding the client side of a SOCKS5 exchange on a non-blocking loopback
 * socket. probe_node connects, sends the greeting, reads the method reply, sends the CONNECT
 * request and reads its reply, in the order the protocol demands. One deadline, fixed at the
 * start, is handed to each wait, so slow steps use up the time of later ones. send_all and receive
 * hide partial transfers, and both rely on wait_for to sleep.
 */
#include "desktop/commands/node_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "desktop/http/client.hpp"
#include "desktop/local_proxy/socks5_codec.hpp"
#include "desktop/platform/process.hpp"

namespace quorvane::commands {
namespace {

using Clock = std::chrono::steady_clock;
using records::fail;
using records::Result;
namespace socks5 = local_proxy::socks5;

// Waits until the socket is ready for `events` or the deadline passes.
Result<void> wait_for(int fd, short events, Clock::time_point deadline, std::string_view what) {
  for (;;) {
    // Recomputed on each pass so that an interrupted poll does not restart the full wait. Rounding
    // up matters at the end: 0.4 ms left becomes a 1 ms poll, where truncation would give 0 and
    // fail early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(std::string("no answer while ") + std::string(what));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // poll also reports errors and hang-ups this way, so ready means only that the next socket
    // call will not block; that call then yields the actual error.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
  }
}

Result<void> send_all(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (auto ready = wait_for(fd, POLLOUT, deadline, "sending"); !ready) return ready;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the whole process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fail(std::string("send: ") + std::strerror(errno));
    // send may take only part of the bytes; the rest goes out on the next pass.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads until `parse` has a whole message at the front of what came.
template <class Parse>
Result<void> receive(int fd, Parse parse, Clock::time_point deadline, std::string_view what) {
  std::vector<std::uint8_t> got;
  for (;;) {
    // The parser returns 0 while the message is incomplete, a nonzero value once it is whole, and
    // an error to refuse it. It first runs on an empty buffer.
    auto taken = parse(std::span<const std::uint8_t>(got));
    if (!taken) return fail(std::move(taken).error());
    // Bytes past the message are dropped with the buffer. That fits this exchange, since the entry
    // owes its next reply only after the next request has been sent.
    if (*taken != 0) return {};
    // Checked before reading, so the buffer can pass 512 once: 511 bytes plus a full chunk of 262
    // makes 773, and the next pass stops if the message is still incomplete.
    if (got.size() >= 512) return fail("an oversized SOCKS5 reply");
    if (auto ready = wait_for(fd, POLLIN, deadline, what); !ready) return ready;
    std::uint8_t chunk[262];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail(std::string("recv: ") + std::strerror(errno));
    if (n == 0) return fail("the SOCKS5 entry closed the connection");
    got.insert(got.end(), chunk, chunk + n);
  }
}

}  // namespace

ProbeTarget probe_target(std::string_view url) {
  ProbeTarget target{"www.gstatic.com", 80};
  auto parts = http::parse_url(url);
  // Host and port fall back together, so a port from a URL without a host is never paired with the
  // default host.
  if (!parts || !parts->host) return target;
  target.host = *parts->host;
  target.port = static_cast<std::uint16_t>(parts->port                ? *parts->port
                                           : parts->scheme == "https" ? 443
                                                                      : 80);
  return target;
}

Result<void> probe_node(std::uint16_t socks_port, const ProbeTarget& target,
                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Encoded before the socket is opened, so a target that cannot be expressed in SOCKS5 fails
  // without touching the entry.
  auto request = socks5::encode_connect(target.host, target.port);
  if (!request) return fail(std::move(request).error());
  // Non-blocking mode lets the deadline govern connect, send and recv; the owner closes the
  // descriptor on every return below.
  const platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in entry{};
  entry.sin_family = AF_INET;
  entry.sin_port = htons(socks_port);
  entry.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string where = "127.0.0.1:" + std::to_string(socks_port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&entry), sizeof entry) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. Any other error is final, and a
    // return of 0 skips the wait.
    if (errno != EINPROGRESS) return fail(where + ": " + std::strerror(errno));
    if (auto ready = wait_for(socket.get(), POLLOUT, deadline, "connecting"); !ready) {
      return fail(where + ": " + ready.error());
    }
    // A socket turns writable when its connect fails too, so the real outcome has to be fetched
    // from SO_ERROR.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(where + ": " + std::strerror(error));
  }
  const auto greeting = socks5::encode_greeting();
  if (auto sent = send_all(socket.get(), greeting, deadline); !sent)
    return fail(where + ": " + sent.error());
  if (auto chosen = receive(socket.get(), socks5::parse_method_reply, deadline, "greeting");
      !chosen) {
    return fail(where + ": " + chosen.error());
  }
  if (auto sent = send_all(socket.get(), *request, deadline); !sent)
    return fail(where + ": " + sent.error());
  // Failures from here on name the target as well as the entry, which sets a refused CONNECT apart
  // from an entry that cannot be reached.
  const std::string through = target.host + ":" + std::to_string(target.port);
  if (auto connected =
          receive(socket.get(), socks5::parse_connect_reply, deadline, "waiting for the node");
      !connected) {
    return fail(through + " through " + where + ": " + connected.error());
  }
  return {};
}

}  // namespace quorvane::commands
