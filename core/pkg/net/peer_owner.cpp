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
constexpr unsigned kStateEstablished = 1;
constexpr unsigned kStateSynRecv = 3;
constexpr unsigned kStateFinWait1 = 4;
constexpr unsigned kStateFinWait2 = 5;
constexpr unsigned kStateTimeWait = 6;
constexpr unsigned kStateClose = 7;
constexpr unsigned kStateCloseWait = 8;
constexpr unsigned kStateLastAck = 9;
constexpr unsigned kStateListen = 10;
constexpr unsigned kStateClosing = 11;
constexpr unsigned kStateNewSynRecv = 12;  // a request not yet a full socket
constexpr std::size_t kReadChunk = 64 * 1024;

// What the kernel or its tables tell of one socket.
struct Found {
  unsigned state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// An owner only while a process holds the socket, and only while the connection is up or
// closing: anything else is a remnant whose uid means nothing.
std::optional<uid_t> counted_owner(const Found& f) {
  switch (f.state) {
    case kStateEstablished:
    case kStateFinWait1:
    case kStateFinWait2:
    case kStateCloseWait:
    case kStateLastAck:
    case kStateClosing:
      if (f.inode != 0) return f.uid;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A server's end that its program has not accepted yet: no process holds it, but its
// listener's owner will.
bool waits_in_listen_queue(const Found& f) {
  return f.inode == 0 && (f.state == kStateEstablished || f.state == kStateCloseWait ||
                          f.state == kStateSynRecv || f.state == kStateNewSynRecv);
}

bool is_unspecified(const TcpEndpoint& ep) {
  static constexpr std::array<std::uint8_t, 16> kAny{};
  static constexpr std::array<std::uint8_t, 16> kMappedAny{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return ep.address == kAny || ep.address == kMappedAny;
}

// The unspecified address of ep's family, port 0.
TcpEndpoint unspecified_like(const TcpEndpoint& ep) {
  TcpEndpoint any;
  if (ep.is_v4()) {
    any.address[10] = 0xff;
    any.address[11] = 0xff;
  }
  return any;
}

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

// An IPv4 pair may be held by an IPv4 socket or a dual-stack IPv6 one: both tables.
template <typename Match>
void scan_tables(const std::string& v4, const std::string& v6, bool pair_is_v4, Match match) {
  bool stop = false;
  auto until_stopped = [&](const ProcTcpEntry& e) { return stop = match(e); };
  if (pair_is_v4) scan_table(v4, until_stopped);
  if (!stop) scan_table(v6, until_stopped);
}

struct DiagAnswer {
  bool asked = false;  // false: the kernel could not be asked
  std::optional<Found> socket;
};

// One exact SOCK_DIAG_BY_FAMILY query, in the kernel's own terms: TCP finds the socket whose
// local end is `src` and remote end `dst`, UDP the one that would receive a datagram from
// `src` to `dst`.
DiagAnswer ask_kernel(std::uint8_t protocol, const TcpEndpoint& src, const TcpEndpoint& dst) {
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
  const bool v4 = src.is_v4() && dst.is_v4();
  r.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.sdiag_protocol = protocol;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(src.port);
  r.id.idiag_dport = htons(dst.port);
  std::memcpy(r.id.idiag_src, src.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(r.id.idiag_dst, dst.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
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
  answer.socket = Found{m->idiag_state, m->idiag_uid, m->idiag_inode};
  return answer;
}

// The listener a connection to `local` reaches: one bound to that address, else one bound
// to any address of its family, as the kernel itself chooses.
std::optional<uid_t> listener_owner_from_tables(const TcpEndpoint& local,
                                                const ProcTcpTables& tables) {
  std::optional<uid_t> exact, any;
  scan_tables(tables.tcp, tables.tcp6, local.is_v4(), [&](const ProcTcpEntry& e) {
    if (e.state != kStateListen || e.inode == 0 || e.local.port != local.port) return false;
    if (e.local == local) {
      exact = e.uid;
      return true;
    }
    if (is_unspecified(e.local) && !any) any = e.uid;
    return false;
  });
  return exact ? exact : any;
}

std::optional<uid_t> listener_owner(const TcpEndpoint& local) {
  // No connection has an unspecified remote end: the kernel's lookup falls through to the
  // listener for `local`.
  auto answer = ask_kernel(IPPROTO_TCP, local, unspecified_like(local));
  if (!answer.asked) return listener_owner_from_tables(local, ProcTcpTables{});
  if (!answer.socket || answer.socket->state != kStateListen || answer.socket->inode == 0)
    return std::nullopt;
  return answer.socket->uid;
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
  ProcTcpEntry e{*local, *remote, 0, 0, 0};
  std::string_view st = next_field(rest);
  if (st.size() != 2 || !parse_number(st, 16, e.state)) return std::nullopt;
  for (int skip = 0; skip < 3; ++skip)  // queues, timer, retransmits
    if (next_field(rest).empty()) return std::nullopt;
  std::uint32_t uid = 0;
  if (!parse_number(next_field(rest), 10, uid)) return std::nullopt;
  e.uid = static_cast<uid_t>(uid);
  if (next_field(rest).empty()) return std::nullopt;  // timeout
  if (!parse_number(next_field(rest), 10, e.inode)) return std::nullopt;
  return e;
}

std::optional<uid_t> tcp_socket_owner_from_tables(const TcpEndpoint& local,
                                                  const TcpEndpoint& remote,
                                                  const ProcTcpTables& tables) {
  std::optional<Found> found;
  scan_tables(tables.tcp, tables.tcp6, local.is_v4() && remote.is_v4(),
              [&](const ProcTcpEntry& e) {
                // A closed connection of the same pair may linger beside the live one.
                if (e.state == kStateTimeWait || e.state == kStateClose || e.local != local ||
                    e.remote != remote)
                  return false;
                found = Found{e.state, e.uid, e.inode};
                return true;
              });
  if (!found) return std::nullopt;
  if (waits_in_listen_queue(*found)) return listener_owner_from_tables(local, tables);
  return counted_owner(*found);
}

std::optional<uid_t> tcp_socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto answer = ask_kernel(IPPROTO_TCP, local, remote);
  if (!answer.asked) return tcp_socket_owner_from_tables(local, remote);
  if (!answer.socket) return std::nullopt;
  if (waits_in_listen_queue(*answer.socket)) return listener_owner(local);
  return counted_owner(*answer.socket);
}

std::optional<uid_t> udp_socket_owner_from_tables(const TcpEndpoint& sender,
                                                  const TcpEndpoint& receiver,
                                                  const ProcTcpTables& tables) {
  // As the kernel delivers: a socket bound to the very address beats one bound to any, and
  // one connected to the receiver beats an unconnected one. Equal candidates of different
  // users leave the owner unknown.
  int best = -1;
  std::optional<uid_t> owner;
  bool ambiguous = false;
  scan_tables(tables.udp, tables.udp6, sender.is_v4() && receiver.is_v4(),
              [&](const ProcTcpEntry& e) {
                if (e.inode == 0 || e.local.port != sender.port) return false;
                const bool bound_here = e.local == sender;
                if (!bound_here && !is_unspecified(e.local)) return false;
                const bool connected = e.remote == receiver;
                if (!connected && !(is_unspecified(e.remote) && e.remote.port == 0)) return false;
                const int score = (bound_here ? 2 : 0) + (connected ? 1 : 0);
                if (score > best) {
                  best = score;
                  owner = e.uid;
                  ambiguous = false;
                } else if (score == best && owner != e.uid) {
                  ambiguous = true;
                }
                return false;
              });
  if (ambiguous) return std::nullopt;
  return owner;
}

std::optional<uid_t> udp_socket_owner(const TcpEndpoint& sender, const TcpEndpoint& receiver) {
  // The socket that receives what `receiver` sends to `sender`.
  auto answer = ask_kernel(IPPROTO_UDP, receiver, sender);
  if (!answer.asked) return udp_socket_owner_from_tables(sender, receiver);
  if (!answer.socket || answer.socket->inode == 0) return std::nullopt;
  return answer.socket->uid;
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
