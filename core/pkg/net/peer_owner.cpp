#include "core/pkg/net/peer_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace zarvex::net {

namespace {

// The kernel's TCP state numbers.
constexpr unsigned kStateSynRecv = 3;
constexpr unsigned kStateTimeWait = 6;
constexpr unsigned kStateNewSynRecv = 12;  // a request not yet a full socket
constexpr std::size_t kReadChunk = 64 * 1024;

std::string_view next_field(std::string_view& rest) {
  std::size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  std::size_t e = rest.find(' ');
  std::string_view f = rest.substr(0, e);
  rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  return f;
}

template <typename T>
bool parse_number(std::string_view s, int base, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc{} && p == s.data() + s.size();
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

// "0100007F:1F90" or the 32-digit IPv6 form. Each group of eight digits is a 32-bit word
// as the kernel held it in memory, so its bytes come back in this machine's order; the port
// is a plain number.
std::optional<TcpEndpoint> parse_endpoint(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if ((addr.size() != 8 && addr.size() != 32) || !all_hex(addr)) return std::nullopt;
  if (port.size() != 4 || !all_hex(port)) return std::nullopt;

  std::array<std::uint8_t, 16> bytes{};
  std::size_t words = addr.size() / 8;
  std::size_t at = words == 1 ? 12 : 0;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t v = 0;
    if (!parse_number(addr.substr(w * 8, 8), 16, v)) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
      int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (3 - i);
      bytes[at + w * 4 + i] = static_cast<std::uint8_t>(v >> shift);
    }
  }
  if (words == 1) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
  }
  TcpEndpoint ep;
  ep.address = bytes;
  if (!parse_number(port, 16, ep.port)) return std::nullopt;
  return ep;
}

// Walks one table line by line until `match` says stop; the header line reads as no entry.
template <typename Match>
void scan_table(const std::string& path, Match match) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(kReadChunk);
  std::size_t have = 0;
  auto take_line = [&](std::string_view line) {
    auto e = parse_proc_tcp_line(line);
    return e && match(*e);
  };
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (have > 0) take_line(std::string_view(buf.data(), have));  // no final line end
      break;
    }
    have += static_cast<std::size_t>(n);
    std::string_view data(buf.data(), have);
    std::size_t start = 0;
    bool found = false;
    for (std::size_t nl; !found && (nl = data.find('\n', start)) != std::string_view::npos;
         start = nl + 1) {
      found = take_line(data.substr(start, nl - start));
    }
    if (found) break;
    std::memmove(buf.data(), buf.data() + start, have - start);
    have -= start;
  }
  ::close(fd);
}

struct DiagAnswer {
  bool asked = false;  // false: the kernel could not be asked
  std::optional<uid_t> owner;
  unsigned state = 0;
};

// One exact SOCK_DIAG_BY_FAMILY query for the pair.
DiagAnswer ask_kernel(const TcpEndpoint& local, const TcpEndpoint& remote) {
  DiagAnswer answer;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return answer;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  auto& r = query.request;
  // A pair of IPv4 addresses is looked up as IPv4, which also finds a dual-stack socket.
  const bool v4 = local.is_v4() && remote.is_v4();
  r.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(local.port);
  r.id.idiag_dport = htons(remote.port);
  std::memcpy(r.id.idiag_src, local.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(r.id.idiag_dst, remote.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;

  alignas(nlmsghdr) char reply[8192];
  ssize_t n = -1;
  if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
    do {
      n = ::recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return answer;
  auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return answer;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return answer;
    auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    answer.asked = e->error == -ENOENT;  // no such socket; any other error: not asked
    return answer;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return answer;
  auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  answer.asked = true;
  answer.state = m->idiag_state;
  if (m->idiag_state != kStateTimeWait) answer.owner = m->idiag_uid;
  return answer;
}

}  // namespace

bool TcpEndpoint::is_v4() const {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kMapped, sizeof kMapped) == 0;
}

std::optional<TcpEndpoint> TcpEndpoint::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  TcpEndpoint ep;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    ep.address[10] = 0xff;
    ep.address[11] = 0xff;
    std::memcpy(ep.address.data() + 12, &in.sin_addr, 4);
    ep.port = ntohs(in.sin_port);
    return ep;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(ep.address.data(), &in6.sin6_addr, 16);
    ep.port = ntohs(in6.sin6_port);
    return ep;
  }
  return std::nullopt;
}

std::string TcpEndpoint::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    ::inet_ntop(AF_INET, address.data() + 12, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

std::optional<ProcTcpEntry> parse_proc_tcp_line(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  std::string_view rest = line;
  std::string_view sl = next_field(rest);
  unsigned slot = 0;
  if (sl.size() < 2 || sl.back() != ':' || !parse_number(sl.substr(0, sl.size() - 1), 10, slot))
    return std::nullopt;
  auto local = parse_endpoint(next_field(rest));
  auto remote = parse_endpoint(next_field(rest));
  if (!local || !remote) return std::nullopt;
  ProcTcpEntry e{*local, *remote, 0, 0};
  std::string_view st = next_field(rest);
  if (st.size() != 2 || !parse_number(st, 16, e.state)) return std::nullopt;
  for (int skip = 0; skip < 3; ++skip)  // queues, timer, retransmits
    if (next_field(rest).empty()) return std::nullopt;
  std::uint32_t uid = 0;
  if (!parse_number(next_field(rest), 10, uid)) return std::nullopt;
  e.uid = static_cast<uid_t>(uid);
  return e;
}

std::optional<uid_t> tcp_socket_owner_from_tables(const TcpEndpoint& local,
                                                  const TcpEndpoint& remote,
                                                  const ProcTcpTables& tables) {
  std::optional<uid_t> owner;
  auto match = [&](const ProcTcpEntry& e) {
    if (e.state == kStateTimeWait || e.local != local || e.remote != remote) return false;
    owner = e.uid;
    return true;
  };
  // An IPv4 pair is listed in tcp, or in tcp6 when a dual-stack socket holds it.
  if (local.is_v4() && remote.is_v4()) {
    scan_table(tables.tcp, match);
    if (owner) return owner;
  }
  scan_table(tables.tcp6, match);
  return owner;
}

std::optional<uid_t> tcp_socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto answer = ask_kernel(local, remote);
  if (answer.asked && answer.state != kStateSynRecv && answer.state != kStateNewSynRecv)
    return answer.owner;
  return tcp_socket_owner_from_tables(local, remote);
}

std::optional<uid_t> tcp_peer_owner(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
    return std::nullopt;
  auto local = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&mine), mine_len);
  auto remote = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&theirs), theirs_len);
  if (!local || !remote) return std::nullopt;
  // The other end's own view: its local end is our remote one.
  return tcp_socket_owner(*remote, *local);
}

bool tcp_peer_is_same_user(int fd) {
  auto owner = tcp_peer_owner(fd);
  return owner && *owner == ::geteuid();
}

}  // namespace zarvex::net
