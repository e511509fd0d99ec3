/*
 * Exercises FakeDNS end to end and the code that answers one datagram, without sending a packet. A
 * fixture runs an io_context on its own thread, hands out FakeDNS objects bound to loopback and
 * stops them all at the end of each test. Log lines go into a vector shared between threads, so a
 * test can check what was logged as well as what was returned. Datagram tests build wire bytes,
 * pass them straight to a QueryHandler over a started FakeDNS, and parse the reply. Reverse names
 * are checked last, with no service at all.
 */
#include "core/internal/fakedns/fakedns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/internal/dns/message.hpp"
#include "core/internal/fakedns/dns_server.hpp"

namespace zarvex::fakedns {
namespace {

namespace asio = boost::asio;

ip::address addr(const std::string& text) {
  return ip::make_address(text);
}

// The address blocks come from the config's own defaults; the TTL is fixed so that AnswersByType
// can expect 60 in the record.
config::FakeDNSConfig dual_config() {
  config::FakeDNSConfig c;
  c.ttl = 60;
  return c;
}
config::FakeDNSConfig v4_config() {
  config::FakeDNSConfig c = dual_config();
  c.ipv6_pool.clear();
  return c;
}

class FakeDNSTest : public ::testing::Test {
 protected:
  // The work guard is already in place, so run() does not return for lack of work before a test
  // has started a service.
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  // Runs even when an ASSERT ended the test early. The order matters: stopping the services ends
  // their pending work and dropping the guard lets run() return, without which join() would wait
  // forever.
  void TearDown() override {
    for (auto& d : made_) d->stop();
    made_.clear();
    work_.reset();
    thread_.join();
  }

  std::shared_ptr<FakeDNS> make(config::FakeDNSConfig c) {
    // The sink may be called from the io thread and the test thread, hence the lock. It captures
    // the fixture, which therefore has to outlive every use of the logger.
    auto log = std::make_shared<logger::Logger>("debug", [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    auto d = FakeDNS::create(io_.get_executor(), std::move(c), log, std::make_shared<Statistics>());
    made_.push_back(d);
    return d;
  }
  // Port 0 lets the system pick a free port, so tests can run side by side without colliding.
  std::shared_ptr<FakeDNS> started(config::FakeDNSConfig c) {
    auto d = make(std::move(c));
    auto r = d->start("127.0.0.1:0");
    EXPECT_TRUE(r) << r.error().text();
    return d;
  }
  // Returns copies, so the caller can inspect them after the lock is gone while the io thread goes
  // on logging.
  std::vector<std::string> lines_containing(std::string_view what) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(what) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Declared before work_, which is built from it; members are initialised in declaration order.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::vector<std::shared_ptr<FakeDNS>> made_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(FakeDNSTest, StartErrors) {
  struct Row {
    const char* title;
    const char* v4;
    const char* v6;
    const char* error;
  };
  // The expected texts pin the whole chain of causes. When an IPv6 block is configured too, the
  // family's own message is wrapped once more by the unified pool's.
  const Row rows[] = {
      {"IPv4 pool too small", "10.0.0.0/31", "", "创建IPv4池失败: IPv4地址池过小: /31"},
      {"IPv4 pool not a block", "10.0.0.0", "",
       "创建IPv4池失败: 解析CIDR失败: invalid CIDR address: 10.0.0.0"},
      {"IPv6 pool too small", "198.18.0.0/16", "fc00::/127",
       "创建统一IP池失败: 创建IPv6池失败: IPv6地址池过小: /127"},
      {"IPv4 pool too small beside IPv6", "10.0.0.0/32", "fc00::/64",
       "创建统一IP池失败: 创建IPv4池失败: IPv4地址池过小: /32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto c = dual_config();
    c.ip_pool = row.v4;
    c.ipv6_pool = row.v6;
    auto d = make(c);
    auto r = d->start("127.0.0.1:0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), row.error);
    EXPECT_FALSE(d->running());
    // A failed start leaves no usable session, so allocation yields nothing.
    EXPECT_FALSE(d->allocate("a"));
  }
  // A second start on a running object is an error and does not replace the live session.
  auto d = started(dual_config());
  auto again = d->start("127.0.0.1:0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "FakeDNS already running");
}

// A second server on the same address fails to start instead of running without a socket.
TEST_F(FakeDNSTest, TakenPortFailsTheStart) {
  auto first = started(dual_config());
  // The port the system really chose, so the second service asks for one that is certainly in use.
  auto port = first->dns_endpoint()->port();
  auto second = make(dual_config());
  std::string where = "127.0.0.1:" + std::to_string(port);
  auto r = second->start(where);
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the reason after "bind: " is the system's own wording.
  EXPECT_TRUE(r.error().text().starts_with("启动DNS服务器失败: listen udp " + where + ": bind: "))
      << r.error().text();
  EXPECT_FALSE(second->running());
}

TEST_F(FakeDNSTest, ProviderCalls) {
  auto d = started(dual_config());
  EXPECT_TRUE(d->supports_ipv6());
  auto a = d->allocate("example.com.");
  ASSERT_TRUE(a);
  // The name was stored without its trailing dot, so both spellings share one mapping.
  EXPECT_EQ(d->allocate("example.com"), a);
  EXPECT_EQ(d->get_domain(ip::address(*a)), "example.com");
  EXPECT_EQ(d->get_domain(addr("::ffff:" + a->to_string())), "example.com");
  auto a6 = d->allocate_v6("example.com.");
  ASSERT_TRUE(a6);
  EXPECT_EQ(d->get_domain(ip::address(*a6)), "example.com");
  for (const char* inside : {"198.18.0.0", "198.18.255.255", "::ffff:198.18.9.9", "fc00::77"}) {
    EXPECT_TRUE(d->is_fake_ip(addr(inside))) << inside;
  }
  for (const char* outside : {"198.19.0.0", "10.0.0.1", "fc00:0:0:1::1"}) {
    EXPECT_FALSE(d->is_fake_ip(addr(outside))) << outside;
  }
  // Outside the blocks: not found and not counted.
  auto misses = d->counters().mapping_misses.load();
  EXPECT_FALSE(d->get_domain(addr("10.0.0.1")));
  EXPECT_EQ(d->counters().mapping_misses.load(), misses);
  // Inside the block but never handed out: this is the case that counts as a miss.
  EXPECT_FALSE(d->get_domain(addr("198.18.200.1")));
  EXPECT_EQ(d->counters().mapping_misses.load(), misses + 1);

  d->stop();
  EXPECT_FALSE(d->running());
  // Taken after stop() has logged its own line, so the later comparison shows that calls on a
  // stopped service log nothing.
  auto before = lines_containing("").size();
  EXPECT_FALSE(d->allocate("other.com"));
  EXPECT_FALSE(d->allocate_v6("other.com"));
  EXPECT_FALSE(d->get_domain(ip::address(*a)));
  EXPECT_FALSE(d->is_fake_ip(addr("198.18.0.0")));
  // The IPv6 flag keeps its value across stop(), unlike the answers of the other provider calls.
  EXPECT_TRUE(d->supports_ipv6());
  EXPECT_EQ(lines_containing("").size(), before);
  EXPECT_EQ(lines_containing("FakeDNS服务已停止").size(), 1u);

  // A new start begins with no mappings.
  ASSERT_TRUE(d->start("127.0.0.1:0"));
  EXPECT_FALSE(d->get_domain(ip::address(*a)));
}

TEST_F(FakeDNSTest, IPv4OnlyHasNoIPv6) {
  auto d = started(v4_config());
  EXPECT_FALSE(d->supports_ipv6());
  EXPECT_FALSE(d->allocate_v6("a"));
  EXPECT_TRUE(d->allocate("a"));
  // With no IPv6 pool, no IPv6 address counts as fake, even one that the dual configuration would
  // claim.
  EXPECT_FALSE(d->is_fake_ip(addr("fc00::1")));
}

TEST_F(FakeDNSTest, StatisticsMapAndLine) {
  auto d = started(dual_config());
  auto m = d->stats();
  // The rate is left out until there has been a hit or a miss to divide by.
  EXPECT_FALSE(m.contains("hit_rate"));
  EXPECT_EQ(m["mapping_total"], 0);
  // A /16 holds 65536 addresses; the first and last are not handed out, which leaves 65534.
  EXPECT_EQ(m["ip_available"], 65534);
  // The first call creates the mapping and counts a miss, the second finds it and counts a hit: 1
  // of 2 gives 50.0%.
  d->allocate("a");
  d->allocate("a");
  m = d->stats();
  EXPECT_EQ(m["mapping_hits"], 1u);
  EXPECT_EQ(m["mapping_misses"], 1u);
  EXPECT_EQ(m["mapping_total"], 1);
  EXPECT_EQ(m["ip_allocated"], 1);
  EXPECT_EQ(m["ip_available"], 65533);
  EXPECT_DOUBLE_EQ(m["hit_rate"].get<double>(), 50.0);
  for (const char* k :
       {"dns_queries", "dns_responses", "dns_errors", "mapping_evicted", "ip_recycled"}) {
    EXPECT_EQ(m[k], 0u) << k;
  }
  // Called directly instead of waiting for the 30-second task. One address of 65534 is about
  // 0.0015%, which prints as 0.0%.
  d->log_stats();
  auto l = lines_containing("FakeDNS统计");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].ends_with("[DEBUG] FakeDNS统计: 映射=1, 命中率=50.0%, 池使用=0.0%\n")) << l[0];
}

// ---- answering one datagram

using Bytes = std::vector<std::uint8_t>;

// Sets RD and CD so the tests can see them copied into the reply. The OPT record makes the
// additional count 1, the starting point for the count rows in AcceptanceRules.
Bytes query(const char* name, std::uint16_t type, std::uint16_t id = 0x4242) {
  dns::Message m;
  m.header.id = id;
  m.header.rd = true;
  m.header.cd = true;
  m.questions.push_back({name, type, dns::kClassIN});
  // dig's EDNS record, which the reply must not copy.
  m.additionals.push_back(dns::Record{".", dns::type::OPT, 1232, 0, {}});
  return *dns::encode_message(m);
}

// Checks the outcome first. A dropped datagram has no reply to parse, so the caller gets an empty
// message and must not look into it.
dns::Message ask(QueryHandler& h, const Bytes& q, QueryHandler::Outcome want) {
  Bytes out;
  EXPECT_EQ(h.answer(q, out), want);
  if (want == QueryHandler::Outcome::drop) return {};
  auto r = dns::parse_message(out);
  EXPECT_TRUE(r);
  return r ? *r : dns::Message{};
}

TEST_F(FakeDNSTest, AnswersByType) {
  auto d = started(dual_config());
  QueryHandler h(*d);
  using O = QueryHandler::Outcome;

  auto r = ask(h, query("example.com.", dns::type::A), O::answered);
  EXPECT_EQ(r.header.id, 0x4242);
  EXPECT_TRUE(r.header.qr && r.header.aa && r.header.ra && r.header.rd && r.header.cd);
  EXPECT_EQ(r.header.rcode, dns::rcode::no_error);
  EXPECT_EQ(r.questions, (std::vector<dns::Question>{{"example.com.", dns::type::A, 1}}));
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_TRUE(r.additionals.empty());
  const auto& rr = r.answers[0];
  EXPECT_EQ(rr.name, "example.com.");
  EXPECT_EQ(rr.klass, dns::kClassIN);
  EXPECT_EQ(rr.ttl, 60u);
  ASSERT_EQ(rr.rdata.size(), 4u);
  EXPECT_EQ(rr.rdata[0], 198);
  EXPECT_EQ(rr.rdata[1], 18);
  auto again = ask(h, query("example.com.", dns::type::A), O::answered);
  ASSERT_EQ(again.answers.size(), 1u);
  EXPECT_EQ(again.answers[0].rdata, rr.rdata);

  auto v6 = ask(h, query("example.com.", dns::type::AAAA), O::answered);
  ASSERT_EQ(v6.answers.size(), 1u);
  EXPECT_EQ(v6.answers[0].type, dns::type::AAAA);
  EXPECT_EQ(v6.answers[0].rdata[0], 0xFC);

  // Reverse names list the octets last to first: 198.18.x.y is asked for as
  // y.x.18.198.in-addr.arpa.
  std::string rev = fmt::format("{}.{}.18.198.in-addr.arpa.", rr.rdata[3], rr.rdata[2]);
  auto ptr = ask(h, query(rev.c_str(), dns::type::PTR), O::answered);
  ASSERT_EQ(ptr.answers.size(), 1u);
  EXPECT_EQ(ptr.answers[0].name, rev);
  EXPECT_EQ(dns::ptr_target(ptr.answers[0]), "example.com.");

  struct Nx {
    const char* name;
    std::uint16_t type;
  };
  // Name errors cover an unmapped address in the block, one outside it, an ip6.arpa name, and
  // unserved types even for a name that has live mappings. The question is still echoed.
  for (const Nx& nx :
       {Nx{"200.200.18.198.in-addr.arpa.", dns::type::PTR},
        Nx{"1.0.0.10.in-addr.arpa.", dns::type::PTR},
        Nx{"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.c.f.ip6.arpa.",
           dns::type::PTR},
        Nx{"example.com.", dns::type::MX}, Nx{"example.com.", dns::type::TXT}}) {
    SCOPED_TRACE(nx.name);
    auto n = ask(h, query(nx.name, nx.type), O::answered);
    EXPECT_EQ(n.header.rcode, dns::rcode::name_error);
    EXPECT_TRUE(n.answers.empty());
    EXPECT_EQ(n.questions.size(), 1u);
  }
  // Two A, one AAAA and one PTR query plus the five name errors make nine.
  EXPECT_EQ(d->counters().dns_queries.load(), 9u);
}

// A name error would tell the client that the name does not exist at all, and it might then give
// up on the A record as well. An empty success says only that there is no IPv6 address.
TEST_F(FakeDNSTest, AAAAWithoutIPv6PoolIsEmptyNoError) {
  auto d = started(v4_config());
  QueryHandler h(*d);
  auto r = ask(h, query("example.com.", dns::type::AAAA), QueryHandler::Outcome::answered);
  EXPECT_EQ(r.header.rcode, dns::rcode::no_error);
  EXPECT_TRUE(r.answers.empty());
  EXPECT_EQ(lines_containing("IPv6未启用: example.com").size(), 1u);
}

TEST_F(FakeDNSTest, AcceptanceRules) {
  auto d = started(dual_config());
  QueryHandler h(*d);
  using O = QueryHandler::Outcome;
  Bytes base = query("a.example.", dns::type::A, 0x0707);
  // Each row changes its own copy of the base query, so rows do not affect one another.
  auto with = [&](auto change) {
    Bytes b = base;
    change(b);
    return b;
  };
  struct Row {
    const char* title;
    Bytes datagram;
    O outcome;
    std::uint8_t rcode = 0;
    std::uint8_t opcode = 0;
  };
  // Byte 5 is the low byte of the question count. The OPT record takes the last 11 bytes, so the
  // insertion puts a second question, name b, type A, class IN, right after the first.
  Bytes two_questions = with([](Bytes& b) {
    b[5] = 2;
    b.insert(b.end() - 11, {1, 'b', 0, 0, 1, 0, 1});
  });
  // Byte 2 holds QR in its top bit, the opcode in the next four and RD in the lowest; 0x87 clears
  // just the opcode. Bytes 7, 9 and 11 are the low bytes of the other counts. The fixed header is
  // 12 bytes, so 11 cannot be parsed, while 20 ends inside the question's name.
  const std::vector<Row> rows = {
      {"11 bytes", Bytes(base.begin(), base.begin() + 11), O::drop},
      {"QR set", with([](Bytes& b) { b[2] |= 0x80; }), O::drop},
      {"opcode 2 (STATUS)", with([](Bytes& b) { b[2] |= 2 << 3; }), O::refused, 4, 2},
      {"opcode 5 (UPDATE)", with([](Bytes& b) { b[2] |= 5 << 3; }), O::refused, 4, 5},
      {"opcode 4 (NOTIFY) is served", with([](Bytes& b) { b[2] = (b[2] & 0x87) | 4 << 3; }),
       O::answered, 0, 4},
      {"two questions", two_questions, O::refused, 1},
      {"no question", with([](Bytes& b) { b[5] = 0; }), O::refused, 1},
      {"two answers", with([](Bytes& b) { b[7] = 2; }), O::refused, 1},
      {"two authority records", with([](Bytes& b) { b[9] = 2; }), O::refused, 1},
      {"three additional records", with([](Bytes& b) { b[11] = 3; }), O::refused, 1},
      {"header alone", Bytes(base.begin(), base.begin() + 12), O::refused, 1},
      {"cut question", Bytes(base.begin(), base.begin() + 20), O::refused, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto r = ask(h, row.datagram, row.outcome);
    if (row.outcome == O::drop) continue;
    EXPECT_EQ(r.header.id, 0x0707);
    EXPECT_TRUE(r.header.qr);
    EXPECT_EQ(r.header.rcode, row.rcode);
    EXPECT_EQ(r.header.opcode, row.opcode);
    // RD is copied for QUERY only.
    EXPECT_EQ(r.header.rd, row.opcode == 0);
    if (row.outcome == O::refused) {
      EXPECT_TRUE(r.questions.empty());
      EXPECT_TRUE(r.answers.empty());
    } else {
      EXPECT_EQ(r.answers.size(), 1u);
    }
  }
  // Refusals never reach the handler's counters.
  EXPECT_EQ(d->counters().dns_queries.load(), 1u);
}

// The final dot is optional, but the rest is strict: exactly four labels, a lower-case suffix, and
// no empty label, leading zero or value above 255.
TEST(ReverseName, ToAddress) {
  struct Row {
    const char* name;
    const char* want;  // null: none
  };
  const Row rows[] = {
      {"4.3.2.1.in-addr.arpa.", "1.2.3.4"}, {"4.3.2.1.in-addr.arpa", "1.2.3.4"},
      {"4.3.2.in-addr.arpa.", nullptr},     {"5.4.3.2.1.in-addr.arpa.", nullptr},
      {"4.3.2.1.IN-ADDR.ARPA.", nullptr},   {"4.3.2.01.in-addr.arpa.", nullptr},
      {"4.3.2.256.in-addr.arpa.", nullptr}, {"..2.1.in-addr.arpa.", nullptr},
      {"in-addr.arpa.", nullptr},           {"1.ip6.arpa.", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = address_from_ptr_name(row.name);
    if (!row.want) {
      EXPECT_FALSE(a);
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->to_string(), row.want);
    }
  }
}

}  // namespace
}  // namespace zarvex::fakedns
