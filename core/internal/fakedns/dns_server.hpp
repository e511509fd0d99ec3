// The fake DNS service's UDP DNS server. One socket, read by a serving task on each I/O
// thread; each task reads a batch of datagrams per wake-up and answers each on the spot,
// reusing its own buffers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/internal/dns/message.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::fakedns {

class FakeDNS;

// Answers one datagram for a service. Holds the messages it reuses from query to query, so
// one handler serves one task at a time.
class QueryHandler {
 public:
  explicit QueryHandler(FakeDNS& dns) : dns_(dns) {}

  enum class Outcome {
    drop,      // no reply: shorter than a DNS header, a response, or an unwritable reply
    refused,   // reply holds the acceptance rules' refusal
    answered,  // reply holds the answer
  };
  // Refusals: NOTIMP for an opcode other than QUERY and NOTIFY; FORMERR for other than one
  // question, more than one answer or authority record, more than two additional records,
  // or a message that does not read.
  Outcome answer(std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& reply);

 private:
  void handle_a(const dns::Question& q);
  void handle_aaaa(const dns::Question& q);
  void handle_ptr(const dns::Question& q);

  FakeDNS& dns_;
  dns::Message query_;
  dns::Message reply_;
};

// The IPv4 address a name under in-addr.arpa stands for, or none.
std::optional<boost::asio::ip::address_v4> address_from_ptr_name(std::string_view name);

class DNSServer {
 public:
  // A serving task on each executor (at least one).
  DNSServer(std::vector<boost::asio::any_io_executor> executors, std::weak_ptr<FakeDNS> owner);
  ~DNSServer();

  // Binds the UDP socket (without address sharing, so a second server on the same address
  // fails here); "listen udp ADDR: ..." on failure. The other tasks read duplicates of it.
  Result<void> bind(std::string_view listen_address);
  // Starts the serving tasks.
  void serve();
  // From here on no reply goes out; each task closes its descriptor on its own strand.
  void stop();
  // After stop(): returns once every descriptor is closed, so the port is free again.
  boost::asio::awaitable<void> closed();
  boost::asio::ip::udp::endpoint local_endpoint() const;

  struct Reader;  // one serving task's socket and buffers

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::vector<std::shared_ptr<Reader>> readers_;
};

}  // namespace zarvex::fakedns
