/*
 * Turns "host:port" into a UDP endpoint in three steps: split and check the port, try the host as
 * an IP literal, and only then look the name up on a blocking runner while the coroutine waits.
 */
#include "core/internal/transport/udp_address.hpp"

#include <charconv>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "core/pkg/async/runtime.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::transport {

asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_udp(std::string address) {
  using udp = asio::ip::udp;
  auto hp = net::split_host_port(address);
  if (!hp) co_return fail(fmt::format("address {}: missing port in address", address));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The whole text must be a number: "80x" stops early, an empty port does not parse, and 70000 is
  // above 65535.
  if (ec != std::errc{} || end != hp->port.data() + hp->port.size() || port > 65535)
    co_return fail(fmt::format("address {}: invalid port", address));
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(hp->host, aec);
  if (!aec) co_return udp::endpoint(ip, static_cast<std::uint16_t>(port));
  std::string host = hp->host;
  // Captures copies and has its own io_context, so the blocking lookup shares nothing with the
  // coroutine's executor.
  auto lookup = [host, port] {
    asio::io_context local;
    udp::resolver r(local);
    boost::system::error_code rec;
    auto res = r.resolve(host, std::to_string(port), rec);
    std::optional<udp::endpoint> out;
    if (!rec)
      for (const auto& e : res)
        if (!out || (e.endpoint().address().is_v4() && !out->address().is_v4()))
          out = e.endpoint();
    return out;
  };
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto op = async::run_blocking(std::move(lookup));
  auto found = co_await std::move(op);
  if (!found) co_return fail(fmt::format("lookup {}: no such host", host), ErrorKind::not_found);
  co_return *found;
}

}  // namespace zarvex::transport
