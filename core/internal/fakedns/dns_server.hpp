// The fake DNS service's UDP DNS server. One serving task on a strand reads a batch of
// datagrams per wake-up and answers each on the spot, reusing its buffers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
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
  DNSServer(boost::asio::any_io_executor executor, std::weak_ptr<FakeDNS> owner);
  ~DNSServer();

  // Binds the UDP socket (without address sharing, so a second server on the same address
  // fails here); "listen udp ADDR: ..." on failure.
  Result<void> bind(std::string_view listen_address);
  // Starts the serving task.
  void serve();
  // From here on no reply goes out; the socket closes on the strand.
  void stop();
  boost::asio::ip::udp::endpoint local_endpoint() const;

  struct State;  // shared with the serving task

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarvex::fakedns
