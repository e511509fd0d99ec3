/*
 * Tests the owner lookup on three levels: single table lines, whole tables written to a temporary
 * directory, and real loopback sockets. For the real sockets the kernel's answer and the machine's
 * own tables are mostly held to the same expected uid. Endpoints are passed with the end being
 * asked about first and its counterpart second. The tests with a second user fork a child that
 * gives up root, and use pipes to keep its socket open until the parent has looked.
 */
#include "core/pkg/net/peer_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

namespace zarvex::net {
namespace {

// The tables print addresses as words in the machine's own order; the fixtures are
// little-endian machines' lines.
constexpr bool kLittle = std::endian::native == std::endian::little;

// The family and full length set here are what from_sockaddr asks for, so its result holds a value
// and can be dereferenced. The port is given in host order.
TcpEndpoint v4(const char* ip, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &in.sin_addr);
  return *TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

TcpEndpoint v6(const char* ip, std::uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip, &in6.sin6_addr);
  return *TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
}

TEST(ProcTcpLine, Table) {
  if (!kLittle) GTEST_SKIP() << "fixtures are little-endian lines";
  struct Case {
    const char* title;
    std::string line;
    // No value means the parser has to refuse the line.
    std::optional<ProcTcpEntry> want;
  };
  // The columns after the state: queues, timer and retransmits, then uid 1000, timeout 0 and inode
  // 47901. Parsing ends at the inode, so whatever follows it may differ between TCP and UDP lines.
  const std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 47901 2 000000000304bf23 20 0 0 10 -1                     ";
  // In the first row 0100007F is one 32-bit word whose lowest byte, 7F, came first in memory, so
  // the bytes are 127, 0, 0, 1. The port D186 is a plain hex number, 53638. The refused rows below
  // the header and the empty line each spoil one column of an otherwise good line; 4294967296, for
  // example, is one more than a 32-bit uid can hold.
  const Case cases[] = {
      {"ipv4 established, padded as the kernel pads",
       "   0: 0100007F:D186 0100007F:9555 01" + tail,
       ProcTcpEntry{v4("127.0.0.1", 0xD186), v4("127.0.0.1", 0x9555), 1, 1000, 47901}},
      {"ipv4 listener", "  12: 00000000:07E8 00000000:0000 0A" + tail,
       ProcTcpEntry{v4("0.0.0.0", 2024), v4("0.0.0.0", 0), 10, 1000, 47901}},
      {"other loopback address, lower-case hex", "   3: 0200007f:0050 0100007f:c350 01" + tail,
       ProcTcpEntry{v4("127.0.0.2", 80), v4("127.0.0.1", 50000), 1, 1000, 47901}},
      {"ipv6 ::1",
       "   3: 00000000000000000000000001000000:9BE7 00000000000000000000000001000000:E204 01" + tail,
       ProcTcpEntry{v6("::1", 0x9BE7), v6("::1", 0xE204), 1, 1000, 47901}},
      {"ipv4-mapped in the ipv6 table equals the ipv4 form",
       "   2: 0000000000000000FFFF00000100007F:9555 0000000000000000FFFF00000100007F:D186 01" +
           tail,
       ProcTcpEntry{v4("127.0.0.1", 0x9555), v4("127.0.0.1", 0xD186), 1, 1000, 47901}},
      {"largest uid",
       "   0: 0100007F:D186 0100007F:9555 01 00000000:00000000 00:00000000 00000000 4294967294 0 1",
       ProcTcpEntry{v4("127.0.0.1", 0xD186), v4("127.0.0.1", 0x9555), 1, 4294967294u, 1}},
      {"a closed program's socket: no inode",
       "   0: 0100007F:D186 0100007F:9555 04 00000000:00000000 00:00000000 00000000 0 0 0 3",
       ProcTcpEntry{v4("127.0.0.1", 0xD186), v4("127.0.0.1", 0x9555), 4, 0, 0}},
      {"udp line, with its drops column",
       " 1187: 0100007F:A1B2 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 375946 2 0000000000000000 0",
       ProcTcpEntry{v4("127.0.0.1", 0xA1B2), v4("0.0.0.0", 0), 7, 1000, 375946}},
      {"header line",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode",
       std::nullopt},
      {"empty", "", std::nullopt},
      {"slot without colon", "   0 0100007F:D186 0100007F:9555 01" + tail, std::nullopt},
      {"address of 7 digits", "   0: 100007F:D186 0100007F:9555 01" + tail, std::nullopt},
      {"address of 16 digits", "   0: 0100007F0100007F:D186 0100007F:9555 01" + tail,
       std::nullopt},
      {"port of 5 digits", "   0: 0100007F:1D186 0100007F:9555 01" + tail, std::nullopt},
      {"not hex", "   0: 0100007G:D186 0100007F:9555 01" + tail, std::nullopt},
      {"signed hex", "   0: +100007F:D186 0100007F:9555 01" + tail, std::nullopt},
      {"no port", "   0: 0100007F 0100007F:9555 01" + tail, std::nullopt},
      {"state of 3 digits", "   0: 0100007F:D186 0100007F:9555 001" + tail, std::nullopt},
      {"cut before the uid", "   0: 0100007F:D186 0100007F:9555 01 00000000:00000000 00:00000000",
       std::nullopt},
      {"uid not a number",
       "   0: 0100007F:D186 0100007F:9555 01 00000000:00000000 00:00000000 00000000 root 0 1",
       std::nullopt},
      {"uid over 32 bits",
       "   0: 0100007F:D186 0100007F:9555 01 00000000:00000000 00:00000000 00000000 4294967296 0 1",
       std::nullopt},
      {"negative uid",
       "   0: 0100007F:D186 0100007F:9555 01 00000000:00000000 00:00000000 00000000 -1 0 1",
       std::nullopt},
      {"cut before the inode",
       "   0: 0100007F:D186 0100007F:9555 01 00000000:00000000 00:00000000 00000000 1000 0",
       std::nullopt},
      {"inode not a number",
       "   0: 0100007F:D186 0100007F:9555 01 00000000:00000000 00:00000000 00000000 1000 0 x1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto got = parse_proc_tcp_line(c.line);
    // ASSERT leaves the test at a mismatch, so the comparisons below are reached only when both
    // optionals hold an entry.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->local, c.want->local) << got->local.text();
    EXPECT_EQ(got->remote, c.want->remote) << got->remote.text();
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->uid, c.want->uid);
    EXPECT_EQ(got->inode, c.want->inode);
  }
}

TEST(TcpEndpoint, TextAndFamilies) {
  EXPECT_EQ(v4("127.0.0.1", 5080).text(), "127.0.0.1:5080");
  EXPECT_TRUE(v4("127.0.0.1", 5080).is_v4());
  EXPECT_EQ(v6("::1", 443).text(), "[::1]:443");
  EXPECT_FALSE(v6("::1", 443).is_v4());
  // Equality compares the stored bytes and the port, not the family the address came from.
  EXPECT_EQ(v6("::ffff:127.0.0.1", 80), v4("127.0.0.1", 80));
  sockaddr sa{};
  sa.sa_family = AF_UNIX;
  EXPECT_FALSE(TcpEndpoint::from_sockaddr(&sa, sizeof sa));
  // The family is accepted but 4 bytes are too few for a sockaddr_in, so the length alone must
  // cause the refusal.
  sockaddr_in short_in{};
  short_in.sin_family = AF_INET;
  EXPECT_FALSE(TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&short_in), 4));
}

// Gives each test its own set of table paths in a temporary directory. No table exists until a
// test writes it, and a table that cannot be opened counts as empty. The process id in the
// directory name keeps test processes running at the same time apart.
class Fixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("peer_owner_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // All four paths are replaced, because one left at its default would let the machine's real
    // sockets into the results.
    tables_.tcp = (dir_ / "tcp").string();
    tables_.tcp6 = (dir_ / "tcp6").string();
    tables_.udp = (dir_ / "udp").string();
    tables_.udp6 = (dir_ / "udp6").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before a lookup opens it.
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::filesystem::path dir_;
  ProcTcpTables tables_;
};

TEST_F(Fixtures, OwnerByExactPairAcrossBothTables) {
  if (!kLittle) GTEST_SKIP() << "fixtures are little-endian lines";
  // The three columns between state and uid, which the parser steps over. Each row then adds its
  // uid, timeout and inode.
  const std::string q = " 00000000:00000000 00:00000000 00000000";
  // Ports in hex: 13D8 is 5080, C350 to C35A are 50000 to 50010, and 1F90 is 8080. Rows are tried
  // in file order, so the time-wait row 1 has to stand before the live row 2 to show that the scan
  // passes over it.
  write(tables_.tcp,
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:13D8 00000000:0000 0A" + q + "  1000 0 1\n"
        // An earlier connection of the same pair, closed: its owner is no longer known.
        "   1: 0100007F:C350 0100007F:13D8 06" + q + "     0 0 0\n"
        "   2: 0100007F:C350 0100007F:13D8 01" + q + " 65534 0 2\n"
        "   3: 0100007F:13D8 0100007F:C350 01" + q + "  1000 0 3\n"
        // Sent and closed at once: no process holds it, whatever uid the kernel prints.
        "   5: 0100007F:C354 0100007F:13D8 04" + q + "     0 0 0\n"
        "   6: 0100007F:C355 0100007F:13D8 09" + q + "  1000 0 0\n"
        // Half-closed by a program that still holds it.
        "   7: 0100007F:C356 0100007F:13D8 05" + q + "  4243 0 7\n"
        // Accepted by no one yet: the listener's.
        "   8: 0100007F:13D8 0100007F:C357 01" + q + "     0 0 0\n"
        "   9: 0100007F:13D8 0100007F:C358 03" + q + "  1000 0 0\n"
        "  10: 0100007F:C359 0100007F:13D8 02" + q + "  1000 0 9\n"
        // A queued connection on a port whose listener is bound to any address.
        "  11: 00000000:1F90 00000000:0000 0A" + q + "  1002 0 10\n"
        "  12: 0200007F:1F90 0100007F:C35A 01" + q + "     0 0 0\n"
        "   4: 0100007F:C351 0100007F:13D8 06" + q + "     0 0 0");  // no final line end
  // The first row is an IPv4 pair held by a dual-stack socket, found only because an IPv4 lookup
  // goes on to this table after no match in tcp. The second is a true IPv6 pair, for which tcp is
  // not read at all.
  write(tables_.tcp6,
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:13D8 01" + q + "  4242 0 4\n"
        "   1: 00000000000000000000000001000000:C353 00000000000000000000000001000000:13D8 01" + q + "  1001 0 5\n");
  struct Case {
    const char* title;
    TcpEndpoint local, remote;
    std::optional<uid_t> want;
  };
  const Case cases[] = {
      {"client end, behind its time-wait namesake", v4("127.0.0.1", 50000),
       v4("127.0.0.1", 5080), 65534},
      {"server end", v4("127.0.0.1", 5080), v4("127.0.0.1", 50000), 1000},
      {"only a time-wait entry", v4("127.0.0.1", 50001), v4("127.0.0.1", 5080), std::nullopt},
      {"dual-stack socket in tcp6", v4("127.0.0.1", 50002), v4("127.0.0.1", 5080), 4242},
      {"ipv6", v6("::1", 50003), v6("::1", 5080), 1001},
      {"ipv6 pair not in tcp", v6("::1", 5080), v6("::1", 50003), std::nullopt},
      {"pair reversed port", v4("127.0.0.1", 5080), v4("127.0.0.1", 50002), std::nullopt},
      {"a listener is no connection", v4("127.0.0.1", 5080), v4("0.0.0.0", 0), std::nullopt},
      {"other address", v4("127.0.0.2", 50000), v4("127.0.0.1", 5080), std::nullopt},
      {"sent and closed: no inode", v4("127.0.0.1", 50004), v4("127.0.0.1", 5080), std::nullopt},
      {"closing without an inode, uid printed", v4("127.0.0.1", 50005), v4("127.0.0.1", 5080),
       std::nullopt},
      {"half-closed, still held", v4("127.0.0.1", 50006), v4("127.0.0.1", 5080), 4243},
      {"in the accept queue", v4("127.0.0.1", 5080), v4("127.0.0.1", 50007), 1000},
      {"half-open in the accept queue", v4("127.0.0.1", 5080), v4("127.0.0.1", 50008), 1000},
      {"still connecting", v4("127.0.0.1", 50009), v4("127.0.0.1", 5080), std::nullopt},
      {"queued behind a listener on any address", v4("127.0.0.2", 8080), v4("127.0.0.1", 50010),
       1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // An inode alone is not enough: row 10 has inode 9, but its state 02 is still connecting and
    // has no counted owner. Row 6 is the reverse, a closing state without an inode.
    EXPECT_EQ(tcp_socket_owner_from_tables(c.local, c.remote, tables_), c.want);
  }
}

// No table is written here, so each open fails and the lookups end without a candidate. A missing
// table gives no owner and raises no error.
TEST_F(Fixtures, UnreadableTablesFindNoOne) {
  EXPECT_EQ(tcp_socket_owner_from_tables(v4("127.0.0.1", 1), v4("127.0.0.1", 2), tables_),
            std::nullopt);
  EXPECT_EQ(udp_socket_owner_from_tables(v4("127.0.0.1", 1), v4("127.0.0.1", 2), tables_),
            std::nullopt);
}

// Unlike the TCP lookup this one does not stop at a match. It scores each candidate, 2 for being
// bound to the very address and 1 for being connected to the receiver, and keeps the best, so the
// order of the rows must not change the answer.
TEST_F(Fixtures, UdpSenderByWhatWouldReceiveTheReply) {
  if (!kLittle) GTEST_SKIP() << "fixtures are little-endian lines";
  const std::string q = " 00000000:00000000 00:00000000 00000000";
  // The relay is 127.0.0.1:4000 (0FA0).
  write(tables_.udp,
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  10: 0100007F:C350 00000000:0000 07" + q + "  1000 0 11 2 0000000000000000 0\n"
        "  11: 00000000:C351 00000000:0000 07" + q + "  1001 0 12 2 0000000000000000 0\n"
        "  12: 0100007F:C352 0100007F:0FA0 01" + q + "  1002 0 13 2 0000000000000000 0\n"
        "  13: 0100007F:C353 0100007F:1388 01" + q + "  1003 0 14 2 0000000000000000 0\n"
        // The specific socket wins over the one on any address.
        "  14: 00000000:C354 00000000:0000 07" + q + " 65534 0 15 2 0000000000000000 0\n"
        "  15: 0100007F:C354 00000000:0000 07" + q + "  1004 0 16 2 0000000000000000 0\n"
        // Two equal candidates of different users: nobody can say whose.
        "  16: 0100007F:C355 00000000:0000 07" + q + "  1005 0 17 2 0000000000000000 0\n"
        "  17: 0100007F:C355 00000000:0000 07" + q + "  1006 0 18 2 0000000000000000 0\n"
        "  18: 0100007F:C356 00000000:0000 07" + q + "  1007 0 0 2 0000000000000000 0\n");
  // C357 is port 50007. The address is the plain IPv6 unspecified one, not the mapped form, and
  // still has to count as "any address" for an IPv4 sender.
  write(tables_.udp6,
        "   sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  20: 00000000000000000000000000000000:C357 00000000000000000000000000000000:0000 07" + q + "  1008 0 19 2 0000000000000000 0\n");
  const auto relay = v4("127.0.0.1", 4000);
  struct Case {
    const char* title;
    TcpEndpoint sender;
    std::optional<uid_t> want;
  };
  // On port 50004, row 14 scores 0 and row 15 scores 2, so uid 1004 replaces 65534. On 50005 two
  // rows score 2 with different uids, which leaves no owner. Row 13 is connected to port 5000
  // (1388), which is neither the relay nor unspecified, so it is no candidate.
  const Case cases[] = {
      {"bound to the address", v4("127.0.0.1", 50000), 1000},
      {"bound to any address", v4("127.0.0.1", 50001), 1001},
      {"connected to the relay", v4("127.0.0.1", 50002), 1002},
      {"connected elsewhere: our reply would not reach it", v4("127.0.0.1", 50003), std::nullopt},
      {"specific beats any", v4("127.0.0.1", 50004), 1004},
      {"two users on one port", v4("127.0.0.1", 50005), std::nullopt},
      {"no inode", v4("127.0.0.1", 50006), std::nullopt},
      {"dual-stack socket on any address", v4("127.0.0.1", 50007), 1008},
      {"no such port", v4("127.0.0.1", 50008), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(udp_socket_owner_from_tables(c.sender, relay, tables_), c.want);
  }
}

// A listener and a connection to it on the loopback address, all in this process.
struct Pair {
  // -1 marks an end not opened yet, so a pair whose setup stopped halfway closes just what it
  // holds. Pass it by reference: a copy would close the same descriptors a second time.
  int listener = -1, client = -1, server = -1;
  ~Pair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

// The port stays 0, which lets bind pick a free one. The storage fits both families, so callers
// have to pass the length of the family they use.
sockaddr_storage loopback(int family, const char* ip) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &in->sin_addr);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &in6->sin6_addr);
  }
  return ss;
}

// Listens on (lfamily, lip) and connects from a socket of cfamily to (cip, port); false when
// the machine has no such address.
bool connect_pair(Pair& p, int lfamily, const char* lip, int cfamily, const char* cip) {
  p.listener = ::socket(lfamily, SOCK_STREAM, 0);
  auto la = loopback(lfamily, lip);
  socklen_t llen = lfamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(p.listener, reinterpret_cast<sockaddr*>(&la), llen) != 0) return false;
  ::listen(p.listener, 4);
  ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&la), &llen);
  // getsockname has put the chosen port into la. It is in network order already and goes into the
  // client's address unchanged, without htons.
  std::uint16_t port = lfamily == AF_INET ? reinterpret_cast<sockaddr_in*>(&la)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&la)->sin6_port;
  p.client = ::socket(cfamily, SOCK_STREAM, 0);
  auto ca = loopback(cfamily, cip);
  socklen_t clen = cfamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (cfamily == AF_INET)
    reinterpret_cast<sockaddr_in*>(&ca)->sin_port = port;
  else
    reinterpret_cast<sockaddr_in6*>(&ca)->sin6_port = port;
  // The kernel completes the connection into the listener's backlog before accept runs, so one
  // thread can play both sides.
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&ca), clen) != 0) return false;
  p.server = ::accept(p.listener, nullptr, nullptr);
  return p.server >= 0;
}

// The other end of fd as that end sees itself: (its local end, its remote end).
std::pair<TcpEndpoint, TcpEndpoint> other_end(int fd) {
  // fd must be a connected IPv4 or IPv6 socket. Otherwise getpeername leaves the zeroed storage as
  // it is, from_sockaddr returns nothing, and the dereference below has no value to read.
  sockaddr_storage mine{}, theirs{};
  socklen_t ml = sizeof mine, tl = sizeof theirs;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &ml);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &tl);
  return {*TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&theirs), tl),
          *TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&mine), ml)};
}

// Both sources agree on the owner of fd's other end: the kernel's answer and its tables.
void expect_peer_owner(int fd, std::optional<uid_t> want) {
  // This call asks the kernel and turns to the tables only if that cannot be done. The one below
  // reads the real /proc tables directly, so a difference between the two sources shows up as a
  // failure of one line.
  EXPECT_EQ(tcp_peer_owner(fd), want);
  auto [local, remote] = other_end(fd);
  EXPECT_EQ(tcp_socket_owner_from_tables(local, remote), want) << local.text() << " " << remote.text();
}

TEST(PeerOwner, BothEndsOfOwnConnectionsAreThisUser) {
  struct Case {
    const char* title;
    int lfamily;
    const char* lip;
    int cfamily;
    const char* cip;
  };
  // In the mixed rows the IPv6 socket uses a mapped address, so one end is listed in tcp6 and the
  // other in tcp while both describe the same IPv4 pair. Each end must be found from the other.
  const Case cases[] = {
      {"ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"ipv6", AF_INET6, "::1", AF_INET6, "::1"},
      {"ipv4 client, dual-stack listener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
      {"dual-stack client, ipv4 listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Pair p;
    // A machine without IPv6 loopback skips the case and does not fail it; the pair's destructor
    // closes what was opened.
    if (!connect_pair(p, c.lfamily, c.lip, c.cfamily, c.cip)) {
      std::printf("skipped %s: no such loopback address here\n", c.title);
      continue;
    }
    expect_peer_owner(p.server, ::geteuid());  // a server asks of its caller
    expect_peer_owner(p.client, ::geteuid());  // a client asks of its server
    EXPECT_TRUE(tcp_peer_is_same_user(p.server));
  }
}

// The client's end of a connection set up to the point of accept(): (listener, client).
std::pair<int, int> connect_unaccepted() {
  // With no accept call, the server's end stays in the listener's queue and has no inode. The
  // caller has to close both descriptors.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  auto la = loopback(AF_INET, "127.0.0.1");
  socklen_t llen = sizeof(sockaddr_in);
  ::bind(listener, reinterpret_cast<sockaddr*>(&la), llen);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&la), &llen);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // ASSERT macros need a function that returns void, so the failure is recorded and the
  // descriptors are still returned.
  if (::connect(client, reinterpret_cast<sockaddr*>(&la), llen) != 0) ADD_FAILURE() << "connect";
  return {listener, client};
}

TEST(PeerOwner, ServerEndNotYetAcceptedIsItsListeners) {
  // A client asks as soon as it has connected, often before the server has accepted.
  auto [listener, client] = connect_unaccepted();
  // The end looked up is the queued one. Its missing inode sends the lookup on to the listener,
  // which this process owns.
  expect_peer_owner(client, ::geteuid());
  ::close(client);
  ::close(listener);
}

TEST(PeerOwner, PeerThatSentAndClosedAtOnceHasNoOwner) {
  // Its socket lingers without a process; the uid the kernel prints for it means nothing.
  auto [listener, client] = connect_unaccepted();
  ASSERT_EQ(::send(client, "POST", 4, 0), 4);
  ::close(client);
  // The finished connection stays in the queue after its client has closed, so accept still
  // returns it.
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  // The client's socket has lost its inode with the close, so no uid may be reported in whatever
  // closing state it is found. The same-user check then has to answer no, although the sender
  // really was this user.
  expect_peer_owner(server, std::nullopt);
  EXPECT_FALSE(tcp_peer_is_same_user(server));
  ::close(server);
  ::close(listener);
}

TEST(PeerOwner, HalfClosedPeerStillCounts) {
  Pair p;
  ASSERT_TRUE(connect_pair(p, AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"));
  // shutdown sends the end of the stream but leaves the descriptor open. The client's socket is
  // then in a FIN-WAIT state and keeps its inode, and that is what separates it from the closed
  // client above.
  ASSERT_EQ(::shutdown(p.client, SHUT_WR), 0);
  expect_peer_owner(p.server, ::geteuid());
}

TEST(PeerOwner, NotConnectedIsNoOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // getpeername fails on an unconnected socket, so the answer is none before any lookup is made.
  // With -1 below, getsockname fails already.
  EXPECT_EQ(tcp_peer_owner(fd), std::nullopt);
  EXPECT_FALSE(tcp_peer_is_same_user(fd));
  ::close(fd);
  EXPECT_FALSE(tcp_peer_is_same_user(-1));
  // Here the lookup itself runs, for a pair that nobody has connected. Should a listener on port 1
  // be found in its place, its state is not one that counts as an owned connection.
  EXPECT_EQ(tcp_socket_owner(v4("127.0.0.1", 1), v4("127.0.0.1", 2)), std::nullopt);
  EXPECT_EQ(tcp_socket_owner(v6("::1", 1), v6("::1", 2)), std::nullopt);
}

TEST(PeerOwner, AnotherUsersConnectionIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "cannot switch users without root";
  // The kernel takes the bare number, so no account with this uid has to exist.
  constexpr uid_t kNobody = 65534;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  auto la = loopback(AF_INET, "127.0.0.1");
  socklen_t llen = sizeof(sockaddr_in);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&la), llen), 0);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&la), &llen);
  // Carries no data: the child blocks in read until the parent closes the write end, which keeps
  // its socket open during the lookup.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Groups are changed before the user, because without root the process could no longer change
  // them. The child leaves through _exit so that it does not run the test program's own shutdown,
  // and its exit code tells which step failed.
  if (child == 0) {
    // Another user's program: connects, then waits until the parent has looked.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    // Created after the switch, since a socket belongs to the user who creates it. One opened
    // before the switch would still be root's.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&la), llen) != 0) ::_exit(3);
    // The child has to close its own copy of the write end, or its read would wait on a pipe that
    // it keeps open itself.
    char c;
    ::close(ready[1]);
    (void)::read(ready[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[0]);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  expect_peer_owner(server, kNobody);
  EXPECT_FALSE(tcp_peer_is_same_user(server));
  ::close(ready[1]);
  // The write end is closed before the wait; in the other order the child would wait for the
  // parent and the parent for the child.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(server);
  ::close(listener);
}

// Binds to a port the kernel picks. Connecting a UDP socket sends nothing and only fixes its peer,
// so nobody has to listen at connect_to.
int udp_socket(const char* ip, const sockaddr_in* connect_to = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(AF_INET, ip);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
  if (connect_to) ::connect(fd, reinterpret_cast<const sockaddr*>(connect_to), sizeof *connect_to);
  return fd;
}

TcpEndpoint local_end(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto ep = *TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  // A socket on any address sends from the loopback address to a loopback receiver.
  if (ep.address[12] == 0) ep.address[12] = 127, ep.address[15] = 1;
  return ep;
}

// Both sources agree on the owner of the UDP socket `sender` as seen from `receiver`.
void expect_udp_owner(int sender, const TcpEndpoint& receiver, std::optional<uid_t> want) {
  // No datagram has to be sent first: both lookups go by how the sockets are bound and connected,
  // not by traffic.
  const auto from = local_end(sender);
  EXPECT_EQ(udp_socket_owner(from, receiver), want) << from.text();
  EXPECT_EQ(udp_socket_owner_from_tables(from, receiver), want) << from.text();
}

TEST(UdpOwner, OwnSocketsThatWouldHearTheReply) {
  int relay = udp_socket("127.0.0.1");
  sockaddr_in relay_addr{};
  socklen_t len = sizeof relay_addr;
  ::getsockname(relay, reinterpret_cast<sockaddr*>(&relay_addr), &len);
  const auto receiver = local_end(relay);
  // Same address as the relay but port 9, so only the port tells the two peers apart.
  sockaddr_in elsewhere = relay_addr;
  elsewhere.sin_port = htons(9);

  int bound = udp_socket("127.0.0.1");
  int any = udp_socket("0.0.0.0");
  int connected = udp_socket("127.0.0.1", &relay_addr);
  int connected_elsewhere = udp_socket("127.0.0.1", &elsewhere);
  expect_udp_owner(bound, receiver, ::geteuid());
  expect_udp_owner(any, receiver, ::geteuid());
  expect_udp_owner(connected, receiver, ::geteuid());
  // A socket connected to port 9 would not receive what the relay sends, so it is not the owner
  // even though its local end matches exactly.
  expect_udp_owner(connected_elsewhere, receiver, std::nullopt);
  // Read before the close, since the closed descriptor can no longer tell its address.
  const auto gone = local_end(bound);
  ::close(bound);
  EXPECT_EQ(udp_socket_owner(gone, receiver), std::nullopt);
  for (int fd : {any, connected, connected_elsewhere, relay}) ::close(fd);
}

TEST(UdpOwner, AnotherUsersSocketIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "cannot switch users without root";
  constexpr uid_t kNobody = 65534;
  int relay = udp_socket("127.0.0.1");
  // One pipe brings the child's port up to the parent, the other holds the child until the parent
  // has finished.
  int port_pipe[2], done_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(done_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    int fd = udp_socket("127.0.0.1");
    const auto ep = local_end(fd);
    // The port is already in host order and both processes share the machine, so its two raw bytes
    // can be sent as they are.
    if (::write(port_pipe[1], &ep.port, sizeof ep.port) != sizeof ep.port) ::_exit(3);
    char c;
    ::close(done_pipe[1]);
    (void)::read(done_pipe[0], &c, 1);
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(done_pipe[0]);
  std::uint16_t port = 0;
  // Blocks until the child has bound its socket. The parent has closed its own write end, so a
  // child that exits early gives an end of file and a failed check, not an endless wait.
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  // The child's descriptor means nothing in this process, so the sender is rebuilt from the
  // address and the received port.
  const auto sender = v4("127.0.0.1", port);
  EXPECT_EQ(udp_socket_owner(sender, local_end(relay)), kNobody);
  EXPECT_EQ(udp_socket_owner_from_tables(sender, local_end(relay)), kNobody);
  ::close(done_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(port_pipe[0]);
  ::close(relay);
}

}  // namespace
}  // namespace zarvex::net
