/*
 * Opens an authenticated, ciphered tunnel to the configured server for one SOCKS5 request.
 * open_tunnel picks a single end time, connects by trying each address in turn, then exchanges the
 * handshake, sends the target and wraps the connection in the cipher. The order matters: the
 * handshake yields the cipher that the target message and the finished tunnel both use. Dialling
 * is bounded by deadlines passed to the transport, and the later steps by a timer that closes the
 * connection.
 */
#include "core/internal/client/tunnel_dialer.hpp"

#include <fmt/ranges.h>

#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/client/protocol.hpp"
#include "core/internal/crypto/cipher_conn.hpp"
#include "core/internal/doh/dns_json.hpp"
#include "core/internal/transport/frame.hpp"

namespace zarvex::client {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 30s;
// Attempts for each address, not in total.
constexpr int kAttempts = 3;
constexpr auto kFirstPause = 2s;


}  // namespace

TunnelDialer::TunnelDialer(Parts parts) : parts_(std::move(parts)) {}

// Uses the sleep supplied in parts_ when there is one, which lets a caller replace real waiting;
// otherwise a timer on the current executor.
asio::awaitable<void> TunnelDialer::pause(Duration d) const {
  if (parts_.sleep) {
    co_await parts_.sleep(d);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<stream::ConnectionPtr>> TunnelDialer::connect_to_server(
    stream::TimePoint until) const {
  using Clock = std::chrono::steady_clock;
  // A default TimePoint means that the caller set no limit, so the full set-up time starts now.
  if (until == stream::TimePoint{}) until = Clock::now() + parts_.setup_limit;
  const auto& c = parts_.config->client;
  auto& log = *parts_.log;
  auto transport = parts_.transports->get(c.protocol);
  if (!transport) co_return fail(fmt::format("不支持的传输协议: {}", c.protocol));

  auto hp = doh::parse_host_port(c.server_addr);
  std::vector<std::string> addresses;
  // With ws_ip set for the ws protocol, or with a literal IP, there is nothing to look up and the
  // configured address is dialled as it is.
  if (!c.ws_ip.empty() && c.protocol == "ws") {
    log.debug("已配置 ws_ip，跳过 DoH 解析");
    addresses.push_back(c.server_addr);
  } else if (hp.is_ip) {
    addresses.push_back(c.server_addr);
  } else {
    log.debug("使用Cloudflare DoH解析域名: {}", hp.host);
    auto resolved = co_await parts_.resolver->resolve_addr_all(c.server_addr);
    if (!resolved) {
      log.error("DoH解析失败，尝试使用原始地址: {}", resolved.error().text());
      // A failed lookup is not final: the configured name goes to the transport unresolved.
      addresses.push_back(c.server_addr);
    } else {
      addresses = std::move(*resolved);
      log.debug("DoH解析成功: {} -> [{}] (共{}个IP)", c.server_addr, fmt::join(addresses, " "),
                addresses.size());
    }
  }
  // A lookup can succeed with an empty list. The code after the loop reads *last, which is set
  // only if at least one address was tried.
  if (addresses.empty()) co_return fail(fmt::format("no addresses to dial for {}", c.server_addr));

  std::optional<Error> last;
  // The first address is tried even if the time has already run out, since last is still empty;
  // later ones are tried only while time remains.
  for (std::size_t i = 0; i < addresses.size() && (!last || Clock::now() < until); ++i) {
    const auto& addr = addresses[i];
    log.debug("尝试连接到服务器 [{}/{}]: {}", i + 1, addresses.size(), addr);
    Duration pause_for = kFirstPause;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      // A dial gets 30 seconds or whatever is left of the set-up time, whichever is less: with 12
      // seconds left, it gets 12.
      auto deadline = std::min(Clock::now() + kDialTimeout, until);
      auto dialled = co_await transport->dial(addr, deadline);
      if (dialled) {
        log.debug("成功连接到服务器: {}", addr);
        co_return std::move(*dialled);
      }
      last = dialled.error();
      // Waiting would use up the remaining time, so the pause is skipped and the address given up.
      // The loop condition then decides whether the next address gets a turn.
      if (attempt < kAttempts && Clock::now() + pause_for >= until) {
        log.debug("连接失败: {} - {}", addr, last->text());
        break;  // no time left for another attempt
      }
      if (attempt < kAttempts) {
        log.warn("连接失败 {}，重试 {}/{}: {}", addr, attempt, kAttempts - 1, last->text());
        co_await pause(pause_for);
        // The pause grows by half: 2 seconds after the first failure, 3 after the second. No pause
        // follows the third, and the next address starts at 2 again.
        pause_for = std::chrono::duration_cast<Duration>(pause_for * 3 / 2);
      } else {
        log.debug("连接失败: {} - {}", addr, last->text());
      }
    }
  }
  // A single address returns its own error unchanged; with several, the last error is wrapped with
  // the number of addresses.
  if (addresses.size() == 1) co_return fail(*last);
  co_return fail(last->wrap_as(fmt::format("连接到所有地址都失败了 (尝试了{}个): {}",
                                           addresses.size(), last->text())));
}

// Sends the token with a fresh random key and returns the cipher built from that key. The server's
// reply has to decrypt under it, so both sides must hold the same key.
asio::awaitable<Result<crypto::Cipher>> TunnelDialer::perform_handshake(
    stream::Connection& conn) const {
  std::uint8_t key[kRandomKeySize];
  if (RAND_bytes(key, sizeof key) != 1)
    co_return fail(Error("crypto/rand: RAND_bytes failed").wrap("生成随机密钥失败"));
  crypto::Cipher cipher(key);
  auto hello = encode_handshake_request(parts_.config->client.token, key);
  if (auto s = co_await transport::write_frame(conn, hello); !s) co_return fail(s.error());
  // The reply comes ciphered from key-stream position 0.
  std::vector<std::uint8_t> frame;
  if (auto r = co_await transport::read_frame(conn, frame, kMaxFrameSize); !r)
    co_return fail(r.error());
  auto reply = parse_handshake_response(cipher.decrypt(frame));
  if (!reply) co_return fail(reply.error());
  // A readable reply that says no is marked as refused, which tells a rejected login from a broken
  // connection.
  if (!reply->success)
    co_return fail(fmt::format("认证失败: {}", reply->message), ErrorKind::refused);
  co_return cipher;
}

// Must follow the handshake, as the message is encrypted with its cipher. The last field is 1 for
// a UDP association and 0 for other commands.
asio::awaitable<Result<void>> TunnelDialer::send_target_info(stream::Connection& conn,
                                                             const socks5::Request& r,
                                                             const crypto::Cipher& cipher) const {
  TargetInfo target{r.address, r.port, r.command,
                    static_cast<std::uint8_t>(r.command == socks5::kCmdUDPAssociate ? 1 : 0)};
  auto sealed = cipher.encrypt(encode_target_info(target));
  co_return co_await transport::write_frame(conn, sealed);
}

asio::awaitable<Result<stream::ConnectionPtr>> TunnelDialer::open_tunnel(
    const socks5::Request& r) const {
  socks5::Request request = r;  // the caller's may not outlive a suspension
  // One end time covers dialling and the steps after it, so a slow dial leaves less for the
  // handshake.
  const auto until = std::chrono::steady_clock::now() + parts_.setup_limit;
  auto dialled = co_await connect_to_server(until);
  if (!dialled) co_return fail(dialled.error().wrap("连接服务器失败"));
  auto conn = std::move(*dialled);

  // The transports' read deadlines are minutes long: the rest of the set-up gets what is left
  // of its limit, after which the connection is closed under it. Both run on this strand.
  struct Limit {
    bool settled = false;  // a completion already queued must not close a finished tunnel
    bool expired = false;
  };
  // Shared with the timer's handler, which may still run after this coroutine's frame is gone.
  auto state = std::make_shared<Limit>();
  asio::steady_timer limit(co_await asio::this_coro::executor, until);
  // The handler holds its own reference to the connection. Closing it makes a pending read or
  // write fail, which wakes the coroutine below.
  limit.async_wait([conn, state](boost::system::error_code ec) {
    if (ec || state->settled) return;
    state->expired = true;
    conn->close();
  });
  // Stops the timer and tells whether it was still in time. Calling it twice is harmless: expired
  // keeps its value, so the answer stays the same.
  auto settle = [&] {
    state->settled = true;
    limit.cancel();
    return !state->expired;
  };
  auto failed = [&](const Error& e, std::string_view prefix) {
    bool in_time = settle();
    conn->close();
    // After an expiry, the error from the read or write is only a result of the close, so a
    // timeout is reported in its place.
    return fail(in_time ? e.wrap(prefix) : Error("i/o timeout", ErrorKind::timeout).wrap(prefix));
  };
  auto cipher = co_await perform_handshake(*conn);
  if (!cipher) co_return failed(cipher.error(), "握手认证失败");
  if (auto s = co_await send_target_info(*conn, request, *cipher); !s)
    co_return failed(s.error(), "发送目标信息失败");
  // The timer may fire just after the last write succeeds. The connection is then already closed
  // and must not be handed out as a tunnel.
  if (!settle()) co_return failed(Error("i/o timeout", ErrorKind::timeout), "发送目标信息失败");
  stream::ConnectionPtr tunnel = crypto::make_cipher_conn(std::move(conn), *cipher,
                                                             parts_.throttles);
  co_return tunnel;
}

}  // namespace zarvex::client
