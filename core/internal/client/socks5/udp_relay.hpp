// One SOCKS5 UDP association: a loopback UDP socket for the local application and one
// tunnel to the node carrying framed packets. Datagrams to port 53 are answered on the spot
// with fake addresses when a FakeDNSProvider is set.
//
// The association serves one sender, as RFC 1928 records one per association: a datagram
// counts only when it comes from the control connection's address (and from the address and
// port the ASSOCIATE request named, where it named them) and from a socket of the user this
// process runs as; the first such sender is the association's for good, and everything from
// the node goes to it alone.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "core/internal/client/socks5/fakedns_provider.hpp"
#include "core/internal/client/socks5/udp_packet.hpp"
#include "core/pkg/stream/connection.hpp"

namespace zarvex::socks5 {

class UDPRelay : public std::enable_shared_from_this<UDPRelay> {
 public:
  // Who may send on the association.
  struct Association {
    boost::asio::ip::address client;  // the control connection's peer address
    // DST.ADDR and DST.PORT of the ASSOCIATE request; an unspecified address or port 0 names
    // none.
    boost::asio::ip::address requested_address;
    std::uint16_t requested_port = 0;
  };

  // Lives on the tunnel's executor.
  UDPRelay(stream::ConnectionPtr tunnel, Association association);
  ~UDPRelay();

  void set_fake_dns(FakeDNSProviderPtr provider) { fake_dns_ = std::move(provider); }
  // Told of every dropped datagram or packet and of a task's end; unset, they pass silently.
  void set_on_error(std::function<void(const Error&)> f) { on_error_ = std::move(f); }

  // Binds the UDP socket to "ip:port" and starts the two tasks; gives the socket's address.
  Result<boost::asio::ip::udp::endpoint> start(std::string_view listen_address);
  // Closes the UDP socket, then the tunnel. Idempotent, from any thread.
  void close();

  // Payload bytes carried through the tunnel so far, each way (fake DNS answers stay out);
  // read on the tunnel's executor.
  std::uint64_t bytes_to_node() const { return to_node_; }
  std::uint64_t bytes_from_node() const { return from_node_; }

 private:
  boost::asio::awaitable<void> handle_udp_packets();
  boost::asio::awaitable<void> handle_tcp_packets();
  boost::asio::awaitable<void> handle_local_dns(const UDPPacket& query,
                                                const boost::asio::ip::udp::endpoint& sender);
  // False when the datagram could not be sent.
  boost::asio::awaitable<bool> send_to_client(std::span<const std::uint8_t> datagram,
                                              const boost::asio::ip::udp::endpoint& to);
  void report(const Error& e) const;
  // Whether a datagram from `sender` is the association's; the first sender to pass becomes it.
  bool accept_sender(const boost::asio::ip::udp::endpoint& sender);

  stream::ConnectionPtr tunnel_;
  Association association_;
  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::udp::endpoint local_;
  // The association's one sender once it has sent; both tasks run on one executor, so no lock.
  std::optional<boost::asio::ip::udp::endpoint> sender_;
  FakeDNSProviderPtr fake_dns_;
  std::function<void(const Error&)> on_error_;
  std::atomic<bool> closed_{false};
  std::uint64_t to_node_ = 0;
  std::uint64_t from_node_ = 0;
};

}  // namespace zarvex::socks5
