// Which user owns the other end of a loopback TCP connection or the socket a local UDP datagram
// came from, asked of the kernel (sock_diag) or read from its socket tables (/proc/net/tcp,
// tcp6, udp, udp6). The local services serve only the user they run as, and a client can check
// that the server it talks to runs as that user too.
//
// Only a socket that a process still holds has an owner: one closed by its program lingers in
// the kernel without an inode, and the kernel then reports a uid that no longer means anything
// (0 on older kernels). A connection still waiting in its listener's queue has no inode yet
// either; it belongs to whoever owns that listener.
// Plain C++ and POSIX: the desktop client links this without Boost.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvex::net {

// An endpoint as the tables list it (TCP or UDP alike). IPv4 addresses are held IPv4-mapped
// (::ffff:a.b.c.d), so an IPv4 socket and a dual-stack IPv6 socket compare alike.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};  // network byte order
  std::uint16_t port = 0;

  bool operator==(const TcpEndpoint&) const = default;
  bool is_v4() const;
  // An AF_INET or AF_INET6 address; none for any other family or a short length.
  static std::optional<TcpEndpoint> from_sockaddr(const sockaddr* sa, socklen_t len);
  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
};

// One socket line of /proc/net/tcp, tcp6, udp or udp6 (the four share their first columns).
struct ProcTcpEntry {
  TcpEndpoint local;
  TcpEndpoint remote;
  // The kernel's TCP state number (1 established, 6 time-wait, 10 listen); for UDP 7 unless
  // connected (1).
  unsigned state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;  // 0: no process holds the socket
};

// Reads one line of any of the tables (without its line end); none for the header line and
// for anything malformed. The kernel prints addresses as 32-bit words in its own byte order:
// read on the machine that wrote them.
std::optional<ProcTcpEntry> parse_proc_tcp_line(std::string_view line);

// Where the tables are read from; tests name fixtures.
struct ProcTcpTables {
  std::string tcp = "/proc/net/tcp";
  std::string tcp6 = "/proc/net/tcp6";
  std::string udp = "/proc/net/udp";
  std::string udp6 = "/proc/net/udp6";
};

// The uid owning the TCP socket whose local end is `local` and remote end `remote`, read
// from the tables; none when no listed socket with an owner has that pair. Counted: a socket
// that a process holds (an inode) while it is established or closing; one still in its
// listener's queue counts as its listener's.
std::optional<uid_t> tcp_socket_owner_from_tables(const TcpEndpoint& local,
                                                  const TcpEndpoint& remote,
                                                  const ProcTcpTables& tables = {});

// The same answer, asked of the kernel for that one pair (sock_diag netlink): reading the
// tables costs time in proportion to every socket on the machine, on every call. The tables
// are read only where the kernel cannot be asked.
std::optional<uid_t> tcp_socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote);

// The uid owning the UDP socket that sent from `sender` to `receiver` and would receive what
// `receiver` sends back (bound to `sender`'s port, and connected to `receiver` or to nothing);
// none when no socket held by a process is found. Asked of the kernel, else read from the
// tables.
std::optional<uid_t> udp_socket_owner(const TcpEndpoint& sender, const TcpEndpoint& receiver);
std::optional<uid_t> udp_socket_owner_from_tables(const TcpEndpoint& sender,
                                                  const TcpEndpoint& receiver,
                                                  const ProcTcpTables& tables = {});

// The uid owning the other end of the connected TCP socket `fd`: the socket whose local end
// is fd's remote end and whose remote end is fd's local end. A server asks it of a caller,
// a client of the server it reached; both ends must be on this machine.
std::optional<uid_t> tcp_peer_owner(int fd);

// True only when the other end of `fd` belongs to this process's effective user; a peer
// that cannot be found counts as another user's.
bool tcp_peer_is_same_user(int fd);

}  // namespace zarvex::net
