// The fake DNS server as other programs see it: dig, and raw datagrams from Python's
// standard library.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/internal/fakedns/fakedns.hpp"
#include "core/pkg/async/io_pool.hpp"

namespace zarvex::fakedns {
namespace {

namespace asio = boost::asio;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Sends each datagram (hex) from a new socket and prints its reply as hex, or "none" after
// half a second; one line per datagram.
constexpr const char* kSendScript = R"PY(
import socket, sys
for h in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.5)
    s.sendto(bytes.fromhex(h), ("127.0.0.1", int(sys.argv[1])))
    try:
        print(s.recv(4096).hex())
    except socket.timeout:
        print("none")
)PY";

// Sends COUNT A queries in bursts of 30, ids 0..COUNT-1 for the names n0.test .. n19.test
// in turn, and prints "id address" for every reply that comes within two seconds.
constexpr const char* kBurstScript = R"PY(
import socket, struct, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for start in range(0, count, 30):
    ids = range(start, min(count, start + 30))
    for i in ids:
        name = b"".join(bytes([len(l)]) + l for l in (b"n%d" % (i % 20), b"test")) + b"\0"
        s.sendto(struct.pack(">HHHHHH", i, 0x0100, 1, 0, 0, 0) + name + b"\0\1\0\1",
                 ("127.0.0.1", port))
    try:
        for _ in ids:
            r = s.recv(4096)
            print(struct.unpack(">H", r[:2])[0], ".".join(map(str, r[-4:])))
    except socket.timeout:
        pass
)PY";

class DNSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& d : made_) d->stop();
    made_.clear();
    work_.reset();
    thread_.join();
  }

  // Returns the port.
  int start(bool with_v6) {
    config::FakeDNSConfig c;
    c.ttl = 3600;
    if (!with_v6) c.ipv6_pool.clear();
    auto log = std::make_shared<logger::Logger>("error", [](std::string_view) {});
    auto d = FakeDNS::create(io_.get_executor(), c, log, std::make_shared<Statistics>());
    auto r = d->start("127.0.0.1:0");
    EXPECT_TRUE(r) << r.error().text();
    made_.push_back(d);
    return d->dns_endpoint()->port();
  }

  static std::string dig(int port, const std::string& args) {
    return run("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=2 " + args + " 2>&1");
  }
  // One python3 run for all datagrams: starting it is the slow part.
  static std::vector<std::string> send(int port, const std::vector<std::string>& hex) {
    std::string cmd = "python3 -I -S -c '" + std::string(kSendScript) + "' " + std::to_string(port);
    for (const auto& h : hex) cmd += " " + h;
    std::vector<std::string> lines;
    std::string out = run(cmd + " 2>&1"), line;
    for (char c : out) {
      if (c != '\n') {
        line += c;
      } else {
        lines.push_back(std::move(line));
        line.clear();
      }
    }
    return lines;
  }
  static std::string send(int port, const std::string& hex) {
    auto lines = send(port, std::vector<std::string>{hex});
    return lines.size() == 1 ? lines[0] : "bad output";
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::vector<std::shared_ptr<FakeDNS>> made_;
};

std::string first_match(const std::string& text, const std::string& re) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(re))) return {};
  return m.size() > 1 ? m[1].str() : m[0].str();
}

TEST_F(DNSServerTest, DigSeesFakeAnswers) {
  if (run("command -v dig").empty()) GTEST_SKIP() << "dig is not installed (dnsutils)";
  int port = start(true);

  auto a1 = dig(port, "example.com A");
  EXPECT_NE(a1.find("status: NOERROR"), std::string::npos) << a1;
  EXPECT_NE(a1.find("flags: qr aa rd ra;"), std::string::npos) << a1;
  EXPECT_NE(a1.find("QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0"), std::string::npos) << a1;
  std::string addr = first_match(a1, R"(\nexample\.com\.\s+3600\s+IN\s+A\s+(198\.18\.\d+\.\d+))");
  ASSERT_FALSE(addr.empty()) << a1;
  EXPECT_EQ(dig(port, "+short example.com A"), addr + "\n");

  auto v6 = dig(port, "+short example.com AAAA");
  EXPECT_TRUE(v6.starts_with("fc00::")) << v6;

  auto ptr = dig(port, "-x " + addr);
  EXPECT_NE(ptr.find("status: NOERROR"), std::string::npos) << ptr;
  EXPECT_FALSE(first_match(ptr, R"(in-addr\.arpa\.\s+3600\s+IN\s+PTR\s+example\.com\.)").empty())
      << ptr;
  auto other = dig(port, "-x 198.18.250.250");
  EXPECT_NE(other.find("status: NXDOMAIN"), std::string::npos) << other;

  auto mx = dig(port, "example.com MX");
  EXPECT_NE(mx.find("status: NXDOMAIN"), std::string::npos) << mx;
  EXPECT_NE(mx.find("QUERY: 1, ANSWER: 0"), std::string::npos) << mx;
  EXPECT_NE(mx.find(";example.com.\t\t\tIN\tMX"), std::string::npos) << mx;
}

TEST_F(DNSServerTest, DigAAAAWithoutIPv6PoolIsEmptyNoError) {
  if (run("command -v dig").empty()) GTEST_SKIP() << "dig is not installed (dnsutils)";
  int port = start(false);
  auto out = dig(port, "example.com AAAA");
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
}

TEST_F(DNSServerTest, CraftedDatagrams) {
  int port = start(true);
  // Header: id 0xabcd, RD, one question for a.example A.
  const std::string question = "0161076578616d706c650000010001";
  struct Row {
    const char* title;
    std::string hex;
    std::string want;  // the reply's first four bytes in hex, or "none"
  };
  const Row rows[] = {
      {"plain query", "abcd01000001000000000000" + question, "abcd8580"},
      {"two questions", "abcd01000002000000000000" + question + question, "abcd8101"},
      {"QR set", "abcd81000001000000000000" + question, "none"},
      {"opcode 2", "abcd11000001000000000000" + question, "abcd9004"},
      {"11 bytes", "abcd010000010000000000", "none"},
      {"cut question", "abcd01000001000000000000016107", "abcd8101"},
  };
  std::vector<std::string> hex;
  for (const auto& row : rows) hex.push_back(row.hex);
  auto got = send(port, hex);
  ASSERT_EQ(got.size(), std::size(rows));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(rows[i].title);
    EXPECT_EQ(got[i].substr(0, 8), rows[i].want) << got[i];
  }
  // A refusal carries no sections.
  EXPECT_EQ(got[1], "abcd81010000000000000000");
}

TEST_F(DNSServerTest, ReadersOnSeveralThreadsShareOneSocket) {
  async::IoPool pool(3);
  config::FakeDNSConfig c;
  auto log = std::make_shared<logger::Logger>("error", [](std::string_view) {});
  auto d = FakeDNS::create(io_.get_executor(), c, log, std::make_shared<Statistics>(),
                           pool.executors());
  ASSERT_TRUE(d->start("127.0.0.1:0"));  // not in made_: it must go before the pool
  auto port = std::to_string(d->dns_endpoint()->port());

  // Still one socket: a second server on the address fails to bind.
  auto second = FakeDNS::create(io_.get_executor(), c, log, std::make_shared<Statistics>());
  auto refused = second->start("127.0.0.1:" + port);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("bind"), std::string::npos) << refused.error().text();

  constexpr int kCount = 300;
  auto out = run("python3 -I -S -c '" + std::string(kBurstScript) + "' " + port + " " +
                 std::to_string(kCount) + " 2>&1");
  std::map<int, std::string> by_id;
  std::istringstream lines(out);
  for (int id; lines >> id;) lines >> by_id[id];
  ASSERT_EQ(by_id.size(), static_cast<std::size_t>(kCount)) << out;
  // Whichever thread answered, a name has one address.
  for (const auto& [id, addr] : by_id) {
    EXPECT_EQ(addr, by_id.at(id % 20)) << "query " << id;
    EXPECT_TRUE(addr.starts_with("198.18.")) << addr;
  }

  // Every reader ends at stop and lets go of its socket on its own thread, while the pool
  // still runs: a few round trips through each thread see the closes and the tasks' ends. The
  // statistics task, on the fixture's thread, holds the readers' strands until it ends too.
  d.reset();
  auto threads = pool.executors();
  threads.push_back(io_.get_executor());
  for (int round = 0; round < 3; ++round) {
    for (auto& ex : threads) {
      std::promise<void> ran;
      asio::post(ex, [&ran] { ran.set_value(); });
      ran.get_future().wait();
    }
  }
  pool.stop();
}

TEST_F(DNSServerTest, StoppedServerIsSilent) {
  int port = start(true);
  const std::string q = "abcd010000010000000000000161076578616d706c650000010001";
  EXPECT_NE(send(port, q), "none");
  made_.back()->stop();
  EXPECT_EQ(send(port, q), "none");
}

}  // namespace
}  // namespace zarvex::fakedns
