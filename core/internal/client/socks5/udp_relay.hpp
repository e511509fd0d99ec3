// One SOCKS5 UDP association: a loopback UDP socket for the local applications and one
// tunnel to the node carrying framed packets. Datagrams to port 53 are answered on the spot
// with fake addresses when a FakeDNSProvider is set.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/internal/client/socks5/fakedns_provider.hpp"
#include "core/internal/client/socks5/udp_packet.hpp"
#include "core/pkg/stream/connection.hpp"

namespace zarvex::socks5 {

class UDPRelay : public std::enable_shared_from_this<UDPRelay> {
 public:
  // Lives on the tunnel's executor.
  explicit UDPRelay(stream::ConnectionPtr tunnel);
  ~UDPRelay();

  void set_fake_dns(FakeDNSProviderPtr provider) { fake_dns_ = std::move(provider); }
  // Told of every dropped datagram or packet and of a task's end; unset, they pass silently.
  void set_on_error(std::function<void(const Error&)> f) { on_error_ = std::move(f); }

  // Binds the UDP socket to "ip:port" and starts the two tasks; gives the socket's address.
  Result<boost::asio::ip::udp::endpoint> start(std::string_view listen_address);
  // Closes the UDP socket, then the tunnel. Idempotent, from any thread.
  void close();

 private:
  boost::asio::awaitable<void> handle_udp_packets();
  boost::asio::awaitable<void> handle_tcp_packets();
  boost::asio::awaitable<void> handle_local_dns(const UDPPacket& query,
                                                const boost::asio::ip::udp::endpoint& sender);
  boost::asio::awaitable<void> send_to_client(std::span<const std::uint8_t> datagram,
                                              const boost::asio::ip::udp::endpoint& to);
  void report(const Error& e) const;

  stream::ConnectionPtr tunnel_;
  boost::asio::ip::udp::socket udp_;
  // Every sender of a well-formed datagram, by its address text; both tasks run on one
  // executor, so no lock.
  std::map<std::string, boost::asio::ip::udp::endpoint> clients_;
  FakeDNSProviderPtr fake_dns_;
  std::function<void(const Error&)> on_error_;
  std::atomic<bool> closed_{false};
};

}  // namespace zarvex::socks5
