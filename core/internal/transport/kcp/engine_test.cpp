#include "core/internal/transport/kcp/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace zarvex::transport::kcp {
namespace {

// --- segment codec ---------------------------------------------------------------------

std::vector<std::uint8_t> encoded(const SegmentHeader& h, std::size_t data_len) {
  std::vector<std::uint8_t> out(kSegmentOverhead + data_len, 0xAB);
  encode_segment_header(h, out.data());
  return out;
}

TEST(KcpSegment, RoundTripsEveryField) {
  SegmentHeader h{0xA1B2C3D4, Command::ack, 7, 0x1234, 0xDEADBEEF, 99, 98, 3};
  auto bytes = encoded(h, 3);
  bytes.push_back(0x55);  // a second segment may follow
  auto p = parse_segment(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.conv, h.conv);
  EXPECT_EQ(p->header.cmd, h.cmd);
  EXPECT_EQ(p->header.frg, 7);
  EXPECT_EQ(p->header.wnd, 0x1234);
  EXPECT_EQ(p->header.ts, 0xDEADBEEF);
  EXPECT_EQ(p->header.sn, 99u);
  EXPECT_EQ(p->header.una, 98u);
  EXPECT_EQ(p->data.size(), 3u);
  EXPECT_EQ(p->consumed, kSegmentOverhead + 3);
  // Little-endian on the wire, as the peer's library writes it.
  EXPECT_EQ(bytes[0], 0xD4);
  EXPECT_EQ(bytes[4], 82);
}

TEST(KcpSegment, RejectsMalformedInput) {
  struct Case {
    const char* title;
    std::vector<std::uint8_t> bytes;
  };
  SegmentHeader ok{1, Command::push, 0, 32, 0, 0, 0, 4};
  auto past_end = encoded(ok, 3);  // len says 4, 3 bytes follow
  auto cmd80 = encoded(ok, 4);
  cmd80[4] = 80;
  auto cmd85 = encoded(ok, 4);
  cmd85[4] = 85;
  std::vector<Case> cases = {
      {"empty", {}},
      {"23 bytes", std::vector<std::uint8_t>(23, 0)},
      {"data past the datagram", past_end},
      {"command 80", cmd80},
      {"command 85", cmd85},
  };
  for (const auto& c : cases) {
    auto p = parse_segment(c.bytes);
    ASSERT_FALSE(p) << c.title;
    EXPECT_EQ(p.error().kind(), ErrorKind::invalid) << c.title;
  }
  // The limit itself: exactly the header and its data.
  EXPECT_TRUE(parse_segment(encoded(ok, 4)));
}

// --- two engines over a simulated network ----------------------------------------------

struct PipeOptions {
  std::uint32_t latency_ms = 5;
  std::uint32_t jitter_ms = 0;  // reorders datagrams
  double loss = 0;              // share of datagrams dropped, both ways
  double duplicate = 0;
  std::uint32_t seed = 1;
};

// Two engines joined by a lossy, reordering pipe on a simulated millisecond clock.
class Link {
 public:
  explicit Link(PipeOptions o, std::uint32_t conv = 0x11223344) : o_(o), rng_(o.seed) {
    a = std::make_unique<Engine>(conv, [this](auto d) { carry(0, d); });
    b = std::make_unique<Engine>(conv, [this](auto d) { carry(1, d); });
    for (Engine* e : {a.get(), b.get()}) {
      e->set_window(1024, 1024);
      e->set_nodelay(true, 10, 2, true);
      e->set_stream(true);
      EXPECT_TRUE(e->set_mtu(1342));
    }
  }

  // Runs until done() or the simulated time limit; returns the time reached.
  std::uint32_t run(const std::function<bool()>& done, std::uint32_t limit_ms) {
    a->update(now);
    b->update(now);
    while (!done() && now < limit_ms) {
      std::uint32_t next = std::min(a->check(now), b->check(now));
      if (!flight_.empty()) next = std::min(next, flight_.begin()->first);
      now = std::max(now, next);
      while (!flight_.empty() && flight_.begin()->first <= now) {
        auto [to, bytes] = std::move(flight_.begin()->second);
        flight_.erase(flight_.begin());
        (void)(to == 0 ? a : b)->input(bytes);
      }
      a->update(now);
      b->update(now);
      if (on_tick) on_tick();
    }
    return now;
  }

  std::unique_ptr<Engine> a, b;
  std::uint32_t now = 1000;
  std::function<bool(int from, std::span<const std::uint8_t>)> drop;  // extra drop rule
  std::function<void()> on_tick;
  std::uint64_t sent[2] = {0, 0};

 private:
  void carry(int from, std::span<const std::uint8_t> d) {
    EXPECT_LE(d.size(), 1342u);
    ++sent[from];
    if (drop && drop(from, d)) return;
    if (std::bernoulli_distribution(o_.loss)(rng_)) return;
    int copies = std::bernoulli_distribution(o_.duplicate)(rng_) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      std::uint32_t j = o_.jitter_ms ? std::uniform_int_distribution<std::uint32_t>(
                                           0, o_.jitter_ms)(rng_)
                                     : 0;
      flight_.emplace(now + o_.latency_ms + j,
                      std::pair{1 - from, std::vector<std::uint8_t>(d.begin(), d.end())});
    }
  }

  PipeOptions o_;
  std::mt19937 rng_;
  std::multimap<std::uint32_t, std::pair<int, std::vector<std::uint8_t>>> flight_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& x : v) x = static_cast<std::uint8_t>(r());
  return v;
}

// Sends `data` from a to b in writes of `chunk` bytes, reading b into `got` as it arrives.
std::uint32_t transfer(Link& link, const std::vector<std::uint8_t>& data,
                       std::vector<std::uint8_t>& got, std::uint32_t limit_ms,
                       std::size_t chunk = 32768) {
  std::size_t offset = 0;
  std::vector<std::uint8_t> buf(4096);
  link.on_tick = [&] {
    while (offset < data.size() && link.a->waiting_to_send() < link.a->send_window()) {
      std::size_t n = std::min(chunk, data.size() - offset);
      ASSERT_TRUE(link.a->send(std::span(data).subspan(offset, n)));
      offset += n;
      link.a->flush();
    }
    for (;;) {
      auto n = link.b->recv(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  };
  return link.run([&] { return got.size() >= data.size(); }, link.now + limit_ms);
}

TEST(KcpEngine, StreamArrivesIntactOverBadNetworks) {
  struct Case {
    const char* title;
    PipeOptions pipe;
  };
  std::vector<Case> cases = {
      {"clean", {}},
      {"10% loss", {.loss = 0.10, .seed = 2}},
      {"30% loss", {.loss = 0.30, .seed = 3}},
      {"reordering and duplicates", {.latency_ms = 20, .jitter_ms = 40, .loss = 0.05,
                                     .duplicate = 0.2, .seed = 4}},
  };
  auto data = pattern(1 << 20, 7);
  for (const auto& c : cases) {
    Link link(c.pipe);
    std::vector<std::uint8_t> got;
    transfer(link, data, got, 120000);
    ASSERT_EQ(got.size(), data.size()) << c.title;
    EXPECT_TRUE(got == data) << c.title;
    if (c.pipe.loss > 0) {
      EXPECT_GT(link.a->retransmissions(), 0u) << c.title;
    }
  }
}

TEST(KcpEngine, StreamModeFillsSegmentsAndReadsInAnyPieces) {
  Link link({});
  std::vector<std::uint8_t> small(10, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(link.a->send(small));
  // 2000 bytes coalesce into two segments of at most mss bytes, not 200.
  EXPECT_EQ(link.a->waiting_to_send(), 2u);
  link.run([&] { return link.b->readable() == 2000; }, link.now + 1000);
  std::uint8_t one[1];
  auto n = link.b->recv(one);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(link.b->readable(), 1999u);
}

TEST(KcpEngine, MessageModeKeepsBoundaries) {
  Link link({.loss = 0.2, .seed = 9});
  for (Engine* e : {link.a.get(), link.b.get()}) e->set_stream(false);
  auto big = pattern(5000, 1);  // four fragments
  std::vector<std::uint8_t> tiny{1, 2, 3};
  ASSERT_TRUE(link.a->send(big));
  ASSERT_TRUE(link.a->send(tiny));
  ASSERT_TRUE(link.a->send({}));  // an empty message still takes one segment
  link.run([&] { return link.b->readable() == 5000; }, link.now + 10000);

  std::vector<std::uint8_t> small_buf(100);
  auto too_small = link.b->recv(small_buf);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().kind(), ErrorKind::invalid);

  std::vector<std::uint8_t> buf(8000);
  auto n = link.b->recv(buf);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 5000u);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
  link.run([&] { return link.b->readable() == 3; }, link.now + 10000);
  n = link.b->recv(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);

  // One byte more than 255 fragments can carry is refused; 255 full fragments are not.
  std::vector<std::uint8_t> limit(255u * link.a->mss());
  EXPECT_TRUE(link.a->send(limit));
  limit.push_back(0);
  EXPECT_FALSE(link.a->send(limit));
}

// A lost segment is resent after 2 later acks, long before its RTO would fire.
TEST(KcpEngine, FastResendBeatsTheTimeout) {
  auto run_with = [](std::uint32_t fast_resend) {
    Link link({.latency_ms = 50});
    link.a->set_nodelay(true, 10, fast_resend, true);
    bool dropped = false;
    link.drop = [&](int from, std::span<const std::uint8_t> d) {
      if (from != 0 || dropped) return false;
      auto seg = parse_segment(d);
      if (seg && seg->header.cmd == Command::push && seg->header.sn == 0) return dropped = true;
      return false;
    };
    // A segment every 10 ms, so acks come back in separate datagrams; nothing is readable
    // until sn 0 is in.
    auto data = pattern(20 * 1318, 3);
    std::uint32_t start = link.now;
    std::size_t offset = 0;
    link.on_tick = [&] {
      if (offset < data.size() && link.now >= start + offset / 1318 * 10) {
        EXPECT_TRUE(link.a->send(std::span(data).subspan(offset, 1318)));
        offset += 1318;
      }
    };
    link.run([&] { return link.b->readable() > 0; }, start + 10000);
    EXPECT_TRUE(dropped);
    EXPECT_GT(link.b->readable(), 0u);
    return link.now - start;
  };
  std::uint32_t fast = run_with(2);
  std::uint32_t slow = run_with(0);
  // One RTT is 100 ms; the first RTO is 200 ms (no RTT sample yet), so the timeout's
  // copy lands at 250 ms at the earliest.
  EXPECT_LT(fast, 200u);
  EXPECT_GE(slow, 250u);
}

// The receiver stops reading until its window is full; when it reads again its window
// update is lost, so only the sender's window probe can restart the flow.
TEST(KcpEngine, WindowProbeRestartsAStalledSender) {
  Link link({});
  bool reading = false, mute_b = false, probed = false;
  link.drop = [&](int from, std::span<const std::uint8_t> d) {
    for (auto rest = d; rest.size() >= kSegmentOverhead;) {
      auto seg = parse_segment(rest);
      if (!seg) break;
      if (from == 0 && seg->header.cmd == Command::window_ask) probed = true;
      rest = rest.subspan(seg->consumed);
    }
    return from == 1 && mute_b;
  };
  auto data = pattern(3000 * 1318, 5);
  std::size_t offset = 0;
  std::vector<std::uint8_t> got, buf(65536);
  std::uint32_t t0 = link.now;
  link.on_tick = [&] {
    while (offset < data.size() && link.a->waiting_to_send() < 64) {
      std::size_t n = std::min<std::size_t>(65536, data.size() - offset);
      ASSERT_TRUE(link.a->send(std::span(data).subspan(offset, n)));
      offset += n;
    }
    if (!reading && link.now - t0 > 2000) {
      reading = true;
      mute_b = true;  // the window update after this read is lost
    }
    if (mute_b && link.now - t0 > 2500) mute_b = false;
    if (!reading) return;
    for (;;) {
      auto n = link.b->recv(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  };
  link.run([&] { return got.size() == data.size(); }, t0 + 60000);
  EXPECT_TRUE(probed);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(KcpEngine, DeclaresTheLinkDeadWhenThePeerFallsSilent) {
  Link link({});
  link.a->set_dead_link(6);
  link.drop = [](int, std::span<const std::uint8_t>) { return true; };
  std::vector<std::uint8_t> msg(100, 1);
  ASSERT_TRUE(link.a->send(msg));
  link.run([&] { return link.a->dead(); }, link.now + 60000);
  EXPECT_TRUE(link.a->dead());
  EXPECT_FALSE(link.b->dead());  // b never sent anything
}

TEST(KcpEngine, RefusesForeignAndMalformedDatagramsAndKeepsWorking) {
  Link link({});
  Engine stranger(0x99, [](auto) {});
  std::vector<std::uint8_t> foreign;
  Engine other(0x99, [&](auto d) { foreign.assign(d.begin(), d.end()); });
  other.update(0);
  ASSERT_TRUE(other.send(std::vector<std::uint8_t>(10, 1)));
  other.flush();
  ASSERT_FALSE(foreign.empty());

  auto r = link.b->input(foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid);
  EXPECT_FALSE(link.b->input(std::vector<std::uint8_t>(10, 0)));
  EXPECT_EQ(link.b->readable(), 0u);

  std::vector<std::uint8_t> got;
  auto data = pattern(5000, 2);
  transfer(link, data, got, 5000);
  EXPECT_TRUE(got == data);
}

// Segments a hostile peer may send: an ack echoing a timestamp from nearly 2^31 ms ago (the
// round-trip estimate must not overflow), and pushes without data; the conversation goes on.
TEST(KcpEngine, SurvivesEchoedTimestampsFromLongAgoAndEmptyPushes) {
  Link link({});
  ASSERT_TRUE(link.a->send(std::vector<std::uint8_t>(100, 1)));
  link.a->flush();
  for (std::uint32_t sn = 0; sn < 3; ++sn) {
    SegmentHeader ack{.conv = 0x11223344, .cmd = Command::ack, .wnd = 128,
                      .ts = link.now - 0x7FFFFFFFu, .sn = sn};
    EXPECT_TRUE(link.a->input(encoded(ack, 0)));
  }
  EXPECT_EQ(link.a->rto(), 60000u);

  for (bool stream : {true, false}) {
    Engine e(0x11223344, [](auto) {});
    e.set_stream(stream);
    e.update(link.now);
    SegmentHeader push{.conv = 0x11223344, .cmd = Command::push, .wnd = 128, .ts = link.now,
                       .sn = 0};
    EXPECT_TRUE(e.input(encoded(push, 0)));
    std::vector<std::uint8_t> buf(16);
    auto n = e.recv(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(e.readable(), 0u);
  }

  // The first message went out before the forged acks; it still arrives, and more follows.
  link.run([&] { return link.b->readable() >= 100; }, link.now + 1000);
  std::vector<std::uint8_t> first(100);
  auto n = link.b->recv(first);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  std::vector<std::uint8_t> got;
  auto data = pattern(20000, 3);
  transfer(link, data, got, 20000);
  EXPECT_TRUE(got == data);
}

// una in every header covers what arrived in order: only out-of-order segments and the last
// of a flush get an ack of their own.
TEST(KcpEngine, AcksWhatUnaDoesNotCoverAndTheLastSegment) {
  std::vector<SegmentHeader> out;
  Engine e(0x11223344, [&](std::span<const std::uint8_t> d) {
    for (auto rest = d; !rest.empty();) {
      auto s = parse_segment(rest);
      ASSERT_TRUE(s);
      out.push_back(s->header);
      rest = rest.subspan(s->consumed);
    }
  });
  e.set_stream(true);
  e.update(1000);
  auto push = [&](std::uint32_t sn) {
    SegmentHeader h{.conv = 0x11223344, .cmd = Command::push, .wnd = 128, .ts = 900 + sn,
                    .sn = sn};
    EXPECT_TRUE(e.input(encoded(h, 10)));
  };
  auto acked = [&] {
    out.clear();
    e.flush();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> acks;  // (sn, ts), and una last
    for (const auto& h : out)
      if (h.cmd == Command::ack) acks.emplace_back(h.sn, h.ts);
    if (!out.empty()) acks.emplace_back(out.back().una, 0);
    return acks;
  };
  for (std::uint32_t sn = 0; sn < 10; ++sn) push(sn);
  EXPECT_EQ(acked(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{9, 909}, {10, 0}}));
  for (std::uint32_t sn : {12u, 11u, 14u}) push(sn);
  EXPECT_EQ(acked(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {12, 912}, {11, 911}, {14, 914}, {10, 0}}));
  push(10);  // fills the hole: una jumps past 12
  EXPECT_EQ(acked(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 910}, {13, 0}}));
}

TEST(KcpEngine, NextUpdateIsNeverLaterThanOneInterval) {
  Link link({});
  link.a->update(500);
  EXPECT_LE(link.a->check(500), 510u);
  EXPECT_GE(link.a->check(500), 500u);
  // Across the 32-bit wrap of the millisecond clock.
  link.a->update(0xFFFFFFF0u);
  std::uint32_t next = link.a->check(0xFFFFFFF0u);
  EXPECT_LE(static_cast<std::int32_t>(next - 0xFFFFFFF0u), 10);
}

}  // namespace
}  // namespace zarvex::transport::kcp
