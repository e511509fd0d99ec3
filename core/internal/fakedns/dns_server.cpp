#include "core/internal/fakedns/dns_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <string>

#include "core/internal/fakedns/fakedns.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::fakedns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// What the server reads of one datagram; longer ones are cut and then fail to read.
constexpr std::size_t kUdpMessageSize = 4096;
// Datagrams read with one system call, answered, and sent with one more, per wake-up; then
// the task yields to the rest of the strand.
constexpr unsigned kBatch = 32;
constexpr std::string_view kReverseSuffix = ".in-addr.arpa";

std::string_view without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

// ---- answering

std::optional<ip::address_v4> address_from_ptr_name(std::string_view name) {
  name = without_trailing_dot(name);
  if (!name.ends_with(kReverseSuffix)) return std::nullopt;
  name.remove_suffix(kReverseSuffix.size());
  std::array<std::string_view, 4> parts;
  std::size_t n = 0;
  for (;;) {
    auto dot = name.find('.');
    if (n == parts.size()) return std::nullopt;
    parts[n++] = name.substr(0, dot);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (n != 4) return std::nullopt;
  std::string text = fmt::format("{}.{}.{}.{}", parts[3], parts[2], parts[1], parts[0]);
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return a;
}

QueryHandler::Outcome QueryHandler::answer(std::span<const std::uint8_t> datagram,
                                           std::vector<std::uint8_t>& reply) {
  // Acceptance rules, on the header alone.
  auto header = dns::parse_header(datagram);
  if (!header) return Outcome::drop;  // too short to say which query a reply answers
  if (header->qr) return Outcome::drop;
  std::optional<std::uint8_t> reject;
  if (header->opcode != dns::opcode::query && header->opcode != dns::opcode::notify) {
    reject = dns::rcode::not_implemented;
  } else if (header->qdcount != 1 || header->ancount > 1 || header->nscount > 1 ||
             header->arcount > 2) {
    reject = dns::rcode::format_error;
  } else if (!dns::parse_message(datagram, query_)) {
    reject = dns::rcode::format_error;
  }
  if (reject) {
    if (!dns::encode_message(dns::make_reject(*header, *reject), reply)) return Outcome::drop;
    return Outcome::refused;
  }

  auto& counters = dns_.counters();
  counters.dns_queries.fetch_add(1, std::memory_order_relaxed);
  reply_ = dns::make_reply(query_);
  for (const auto& q : query_.questions) {
    dns_.log().debug("DNS查询: {} ({})", q.name, dns::type_name(q.type));
    switch (q.type) {
      case dns::type::A:
        handle_a(q);
        break;
      case dns::type::PTR:
        handle_ptr(q);
        break;
      case dns::type::AAAA:
        handle_aaaa(q);
        break;
      default:
        reply_.header.rcode = dns::rcode::name_error;
        break;
    }
  }
  if (auto r = dns::encode_message(reply_, reply); !r) {
    dns_.log().error("发送DNS响应失败: {}", r.error());
    counters.dns_errors.fetch_add(1, std::memory_order_relaxed);
    return Outcome::drop;
  }
  return Outcome::answered;
}

void QueryHandler::handle_a(const dns::Question& q) {
  auto domain = without_trailing_dot(q.name);
  auto a = dns_.allocate(domain);
  if (!a) {
    dns_.log().warn("无法为域名 {} 分配IP", domain);
    reply_.header.rcode = dns::rcode::server_failure;
    return;
  }
  reply_.answers.push_back(dns::a_record(q.name, dns_.ttl(), a->to_bytes()));
  dns_.log().debug("DNS响应: {} -> {}", domain, a->to_string());
}

void QueryHandler::handle_aaaa(const dns::Question& q) {
  auto domain = without_trailing_dot(q.name);
  if (!dns_.supports_ipv6()) {
    dns_.log().debug("IPv6未启用: {}", domain);
    return;
  }
  auto a = dns_.allocate_v6(domain);
  if (!a) {
    dns_.log().warn("无法为域名 {} 分配IPv6地址", domain);
    reply_.header.rcode = dns::rcode::server_failure;
    return;
  }
  reply_.answers.push_back(dns::aaaa_record(q.name, dns_.ttl(), a->to_bytes()));
  dns_.log().debug("DNS响应(IPv6): {} -> {}", domain, a->to_string());
}

void QueryHandler::handle_ptr(const dns::Question& q) {
  auto a = address_from_ptr_name(q.name);
  std::optional<std::string> domain;
  if (a) domain = dns_.get_domain(ip::address(*a));
  if (!domain) {
    reply_.header.rcode = dns::rcode::name_error;
    return;
  }
  auto rr = dns::ptr_record(q.name, dns_.ttl(), *domain + ".");
  if (!rr) {  // a stored name that cannot be written as a name again
    reply_.header.rcode = dns::rcode::server_failure;
    return;
  }
  reply_.answers.push_back(std::move(*rr));
  dns_.log().debug("PTR响应: {} -> {}", a->to_string(), *domain);
}

// ---- serving

struct DNSServer::Reader {
  Reader(asio::any_io_executor ex, std::weak_ptr<FakeDNS> o,
         std::shared_ptr<std::atomic<bool>> stopped)
      : strand(asio::make_strand(ex)), socket(strand), owner(std::move(o)),
        stopped(std::move(stopped)) {}

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  std::weak_ptr<FakeDNS> owner;
  std::shared_ptr<std::atomic<bool>> stopped;  // the server's, shared by every reader
  std::unique_ptr<QueryHandler> handler;  // made on the first query, bound to the owner
  // One batch's datagrams, their senders and their replies, reused from batch to batch.
  std::array<std::array<std::uint8_t, kUdpMessageSize>, kBatch> in;
  std::array<sockaddr_storage, kBatch> from;
  std::array<std::vector<std::uint8_t>, kBatch> out;
  std::array<QueryHandler::Outcome, kBatch> outcome;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
};

namespace {

asio::awaitable<void> serve_udp(std::shared_ptr<DNSServer::Reader> st);

}  // namespace

DNSServer::DNSServer(std::vector<asio::any_io_executor> executors, std::weak_ptr<FakeDNS> owner)
    : stopped_(std::make_shared<std::atomic<bool>>(false)) {
  for (auto& ex : executors) readers_.push_back(std::make_shared<Reader>(ex, owner, stopped_));
}

DNSServer::~DNSServer() {
  stop();
}

Result<void> DNSServer::bind(std::string_view listen_address) {
  auto fail_listen = [&](std::string why) {
    return fail(fmt::format("listen udp {}: {}", listen_address, why));
  };
  auto hp = net::split_host_port(listen_address);
  if (!hp) return fail_listen("missing port in address");
  std::uint16_t port = 0;
  auto [p, pec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (pec != std::errc() || p != hp->port.data() + hp->port.size()) {
    return fail_listen("invalid port " + hp->port);
  }
  asio::ip::address host;
  if (hp->host.empty()) {
    host = asio::ip::address_v4::any();
  } else if (hp->host == "localhost") {
    host = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    host = asio::ip::make_address(hp->host, ec);
    if (ec) return fail_listen("no such host " + hp->host);
  }
  udp::endpoint ep(host, port);
  auto& s = readers_.front()->socket;
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return fail_listen("socket: " + ec.message());
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
  s.bind(ep, ec);
  if (!ec) s.non_blocking(true, ec);
  // One socket, not one per thread with port sharing: a second server on the address must
  // still fail to bind. Each reader's own descriptor registers it with its own thread.
  for (std::size_t i = 1; i < readers_.size() && !ec; ++i) {
    int fd = ::fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      break;
    }
    readers_[i]->socket.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    // Asio keeps this per socket object: without it a read would wait for a datagram.
    readers_[i]->socket.non_blocking(true, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    for (auto& r : readers_) r->socket.close(ignored);
    return fail_listen("bind: " + ec.message());
  }
  return {};
}

void DNSServer::serve() {
  for (auto& r : readers_) asio::co_spawn(r->strand, serve_udp(r), asio::detached);
}

void DNSServer::stop() {
  if (stopped_->exchange(true)) return;
  // A socket belongs to its strand; closing it ends the serving task at its next wait.
  for (auto& r : readers_) {
    asio::dispatch(r->strand, [r] {
      boost::system::error_code ec;
      r->socket.close(ec);
    });
  }
}

asio::awaitable<void> DNSServer::closed() {
  // stop() handed each close to its strand first; a turn on every strand after it means all ran.
  for (auto& r : readers_) co_await asio::post(r->strand, asio::use_awaitable);
}

udp::endpoint DNSServer::local_endpoint() const {
  boost::system::error_code ec;
  return readers_.front()->socket.local_endpoint(ec);
}

namespace {

// Reads up to a batch of datagrams without waiting; gives how many (0: none there), or -1 once
// the socket is closed.
int receive_batch(DNSServer::Reader& st) {
  for (unsigned i = 0; i < kBatch; ++i) {
    st.iov[i] = {st.in[i].data(), st.in[i].size()};
    st.msgs[i] = {};
    st.msgs[i].msg_hdr.msg_name = &st.from[i];
    st.msgs[i].msg_hdr.msg_namelen = sizeof st.from[i];
    st.msgs[i].msg_hdr.msg_iov = &st.iov[i];
    st.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int n = ::recvmmsg(st.socket.native_handle(), st.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno == EBADF) return -1;
    // An ICMP error of an earlier send, reported here (or a signal): keep serving.
  }
}

udp::endpoint sender_of(const sockaddr_storage& a, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &a, std::min<std::size_t>(len, ep.capacity()));
  ep.resize(len);
  return ep;
}

void count_sent(FakeDNS& owner, QueryHandler::Outcome outcome, const boost::system::error_code& ec) {
  if (outcome == QueryHandler::Outcome::refused) return;  // not counted
  if (ec) {
    owner.log().error("发送DNS响应失败: {}", ec.message());
    owner.counters().dns_errors.fetch_add(1, std::memory_order_relaxed);
  } else {
    owner.counters().dns_responses.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<void> serve_udp(std::shared_ptr<DNSServer::Reader> st) {
  using asio::as_tuple;
  using asio::use_awaitable;
  while (!st->stopped->load(std::memory_order_acquire)) {
    auto [wec] = co_await st->socket.async_wait(udp::socket::wait_read, as_tuple(use_awaitable));
    if (wec) co_return;  // closed
    int got = receive_batch(*st);
    if (got < 0) co_return;
    if (got == 0) continue;
    // Stopped or dropped: no reply goes out after stop() returned.
    if (st->stopped->load(std::memory_order_acquire)) co_return;
    auto owner = st->owner.lock();
    if (!owner) co_return;
    if (!st->handler) st->handler = std::make_unique<QueryHandler>(*owner);

    // The replies take the places of their queries in the batch.
    unsigned replies = 0;
    for (unsigned i = 0; i < static_cast<unsigned>(got); ++i) {
      auto outcome = st->handler->answer(std::span(st->in[i].data(), st->msgs[i].msg_len),
                                         st->out[replies]);
      if (outcome == QueryHandler::Outcome::drop) continue;
      st->outcome[replies] = outcome;
      st->from[replies] = st->from[i];
      st->iov[replies] = {st->out[replies].data(), st->out[replies].size()};
      auto& h = st->msgs[replies].msg_hdr;
      h.msg_namelen = st->msgs[i].msg_hdr.msg_namelen;
      h.msg_name = &st->from[replies];
      h.msg_iov = &st->iov[replies];
      h.msg_iovlen = 1;
      ++replies;
    }
    for (unsigned j = 0; j < replies;) {
      int sent = ::sendmmsg(st->socket.native_handle(), st->msgs.data() + j, replies - j,
                            MSG_DONTWAIT);
      if (sent > 0) {
        for (unsigned k = j; k < j + static_cast<unsigned>(sent); ++k)
          count_sent(*owner, st->outcome[k], {});
        j += static_cast<unsigned>(sent);
        continue;
      }
      boost::system::error_code ec(errno, boost::system::system_category());
      auto to = sender_of(st->from[j], st->msgs[j].msg_hdr.msg_namelen);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [sec, n] = co_await st->socket.async_send_to(asio::buffer(st->out[j]), to,
                                                          as_tuple(use_awaitable));
        ec = sec;
      }
      count_sent(*owner, st->outcome[j], ec);
      ++j;
    }
  }
}

}  // namespace

}  // namespace zarvex::fakedns
