/*
 * Drives the manager with real throw-away clients but a fake measurement, so the tests need no
 * working node. Loop runs the coroutines on two threads while the test thread blocks for the
 * answer. options_with plugs FakeMeasure into the manager, and the fake records proxies, overlap
 * and the state of the memory watch for the test to check afterwards. The remaining tests cover
 * the JSON records and the memory limiter, the latter with injected release and resident functions
 * in place of the real ones.
 */
#include "core/internal/speedy/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace zarvex::speedy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls until done() holds; a loaded machine may take far longer than the usual few ticks.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock, so one that already holds passes whatever the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An io_context on two threads for the life of a test.
class Loop {
 public:
  // The work guard keeps run() from returning while there is nothing to do yet, before the first
  // coroutine is spawned.
  Loop() : work_(asio::make_work_guard(io_)) {
    // Two threads let coroutines truly run in parallel, which puts the manager's locking to use.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    // Drops whatever is still pending, so the joins below cannot wait on a leftover timer. The
    // threads must be joined before io_ goes away.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  template <typename T>
  T run(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine ends, and rethrows an exception that escaped
    // from it. Calling it from one of the loop's own threads would tie up a thread the coroutine
    // may need.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// True when something listens on the proxy URL's port.
bool proxy_listening(const std::string& proxy) {
  auto port = std::stoi(proxy.substr(proxy.rfind(':') + 1));
  if (port <= 0) return false;
  // The connect below is synchronous, so this context never has to be run.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
  return !ec;
}

SpeedyServer node(std::string id, std::string addr) {
  SpeedyServer s;
  s.id = std::move(id);
  s.server_addr = std::move(addr);
  s.token = "t";
  s.protocol = "tcp";
  return s;
}

// The measurement stand-in: delays by URL, records proxies and whether the memory watch ran.
struct FakeMeasure {
  std::mutex mu;
  // A URL with no entry here measures as a success of 1 ms.
  std::map<std::string, Result<std::int64_t>> by_url;
  std::vector<std::string> proxies;
  std::vector<bool> proxy_up;
  std::vector<bool> watch_running;
  // How long a measurement stays under way; a positive value makes parallel tests overlap so that
  // peak can show it.
  std::chrono::milliseconds hold{0};
  // Set by tests that look at the memory watch; while it is null, watch_running records false.
  const MemLimiter* mem = nullptr;
  int running = 0;  // measurements under way, and the most at once
  int peak = 0;
};

Manager::Options options_with(std::shared_ptr<FakeMeasure> f) {
  Manager::Options o;
  o.client.log_sink = [](std::string_view) {};
  // No pauses around the client, which keeps the tests short.
  o.settle = 0ms;
  o.after_stop = 0ms;
  o.measure = [f](std::int64_t, std::string url,
                  std::string proxy) -> asio::awaitable<Result<std::int64_t>> {
    {
      // The lock ends with this block, before the wait below: a coroutine may resume on the other
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(f->mu);
      f->proxies.push_back(proxy);
      f->proxy_up.push_back(proxy_listening(proxy));
      f->watch_running.push_back(f->mem && f->mem->running());
      // Counts this measurement in before comparing, so a lone one gives a peak of 1.
      f->peak = std::max(f->peak, ++f->running);
    }
    if (f->hold > 0ms) co_await sleep_for(f->hold);
    std::lock_guard lock(f->mu);
    --f->running;
    auto it = f->by_url.find(url);
    co_return it == f->by_url.end() ? Result<std::int64_t>(1) : it->second;
  };
  return o;
}

TEST(SpeedyRecords, ResultWrittenInDeclaredOrderIdLeftOutWhenEmpty) {
  SpeedyResult r;
  r.server_addr = "a:1";
  r.error_message = "<x>";
  EXPECT_EQ(json::write(to_json(r)),
            R"({"server_addr":"a:1","delay":0,"success":false,"error_message":"\u003cx\u003e",)"
            R"("test_time":0,"test_url":"","timeout":0})");
  r.id = "n1";
  EXPECT_EQ(to_json(r).begin().key(), "id");
}

TEST(SpeedyRecords, ServerReadLeniently) {
  // Keys match whatever their case, an unknown key is skipped, and null leaves the field at its
  // default.
  auto v = json::parse(R"({"ID":"n","Server_Addr":"h:1","ws_tls":true,"extra":[1],"token":null})");
  ASSERT_TRUE(v);
  auto s = read_server(*v, "X");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->id, "n");
  EXPECT_EQ(s->server_addr, "h:1");
  EXPECT_TRUE(s->ws_tls);
  EXPECT_EQ(s->token, "");

  // One bad entry fails the whole list, even though the first entry reads well; the error names
  // the field's path and the expected type.
  auto bad = json::parse(R"([{"id":"a"},{"id":5}])");
  auto list = read_servers(*bad, "B.servers");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "json: cannot unmarshal number 5 into field B.servers.id of type string");
}

TEST(SpeedyManager, CreateReadsTheListOrRefusesIt) {
  Loop loop;
  auto m = Manager::create(loop.ex(), R"([{"id":"a","server_addr":"h:1"},{"id":"b"}])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_server_config("a")->server_addr, "h:1");
  EXPECT_TRUE(m->get_server_config("b"));
  EXPECT_FALSE(m->get_server_config("c"));
  // An empty list is valid and gives a manager without nodes, whereas broken JSON or a single
  // object gives null.
  EXPECT_TRUE(Manager::create(loop.ex(), "[]"));
  EXPECT_FALSE(Manager::create(loop.ex(), "{"));
  EXPECT_FALSE(Manager::create(loop.ex(), R"({"id":"a"})"));
}

TEST(SpeedyManager, SingleTestGoesThroughALiveThrowAwayClientAndIsStored) {
  Loop loop;
  auto f = std::make_shared<FakeMeasure>();
  f->by_url["http://ok/"] = 42;
  f->by_url["http://down/"] = fail("Head \"http://down/\": timed out", ErrorKind::timeout);
  auto m = Manager::create(loop.ex(), "[]", options_with(f));
  m->add_server_config("n1", node("n1", "127.0.0.1:9"));

  auto r = loop.run(m->test_server_speed("n1", 7, "http://ok/"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->delay, 42);
  EXPECT_EQ(r->id, "n1");
  EXPECT_EQ(r->server_addr, "127.0.0.1:9");
  EXPECT_EQ(r->timeout, 7);
  EXPECT_EQ(r->test_url, "http://ok/");
  EXPECT_GT(r->test_time, 0);
  ASSERT_EQ(f->proxies.size(), 1u);
  EXPECT_TRUE(f->proxies[0].starts_with("socks5://127.0.0.1:"));
  EXPECT_TRUE(f->proxy_up[0]) << "the client must listen on the port it hands over";
  // Checked once the test has returned, when the port that answered during the measurement must be
  // closed again.
  EXPECT_FALSE(proxy_listening(f->proxies[0])) << "the client must be stopped afterwards";

  auto failed = loop.run(m->test_server_speed("n1", 7, "http://down/"));
  // The outer result holds a value even though the measurement failed; the failure is told by
  // success and error_message inside it.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->delay, 0);
  EXPECT_EQ(failed->error_message, "Head \"http://down/\": timed out");
  // The later result replaces the earlier one.
  auto stored = m->get_all_speed_results();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored["n1"].success);

  auto unknown = loop.run(m->test_server_speed("nope", 7, "http://ok/"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "服务器配置不存在: nope");
}

TEST(SpeedyManager, BatchTestsDuplicatesTwiceKeepsOneAndReportsUnknownIds) {
  Loop loop;
  auto f = std::make_shared<FakeMeasure>();
  // Long enough for the tests to overlap, which the peak check below relies on.
  f->hold = 100ms;
  auto m = Manager::create(loop.ex(), "[]", options_with(f));
  // The watch belongs to the manager, so it can be handed to the fake only now, before the batch
  // starts.
  f->mem = &m->memory();
  m->add_server_config("a", node("a", "127.0.0.1:1"));
  m->add_server_config("b", node("b", "127.0.0.1:2"));

  // Four ids give three measurements, as ghost fails at the look-up, and three results, as both
  // runs of a share one entry.
  auto results = loop.run(m->batch_test_server_speed({"a", "b", "a", "ghost"}, 10, "http://x/"));

  EXPECT_EQ(f->proxies.size(), 3u) << "a is tested twice, ghost never";
  EXPECT_GE(f->peak, 2) << "tests run side by side";
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results["a"].success);
  EXPECT_TRUE(results["b"].success);
  EXPECT_FALSE(results["ghost"].success);
  // The batch puts its own prefix before the error text of the single test.
  EXPECT_EQ(results["ghost"].error_message, "测速失败: 服务器配置不存在: ghost");
  EXPECT_EQ(results["ghost"].server_addr, "");
  EXPECT_EQ(m->get_all_speed_results().count("ghost"), 0u);
  for (bool up : f->watch_running) EXPECT_TRUE(up) << "memory watch runs during a batch";
  // The hold is a local of the batch coroutine, so it is released before the result reaches this
  // thread.
  EXPECT_FALSE(m->memory().running());

  // After stop, batches still run, without the watch.
  m->stop();
  // Drops the samples of the first batch so that the one left belongs to the batch after stop.
  f->watch_running.clear();
  loop.run(m->batch_test_server_speed({"b"}, 10, "http://x/"));
  ASSERT_EQ(f->watch_running.size(), 1u);
  EXPECT_FALSE(f->watch_running[0]);
}

TEST(SpeedyManager, TestsAndPingsBeyondTheLimitWaitTheirTurnTogether) {
  Loop loop;
  auto f = std::make_shared<FakeMeasure>();
  f->hold = 30ms;
  auto o = options_with(f);
  // Far below the 24 measurements asked for, so most of them have to queue.
  o.max_tests_at_once = 3;
  auto m = Manager::create(loop.ex(), "[]", o);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back("n" + std::to_string(i));
    m->add_server_config(ids.back(), node(ids.back(), "127.0.0.1:1"));
  }
  // Captures by reference, which holds because both the lambda and the locals outlive the blocking
  // run call.
  auto run_all = [&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    const std::string running = "socks5://127.0.0.1:1";  // a ping's: the running client's port
    auto [a, b, single, p1, p2, p3] =
        co_await (m->batch_test_server_speed(ids, 10, "http://x/") &&
                  m->batch_test_server_speed(ids, 10, "http://x/") &&
                  m->test_server_speed("n0", 10, "http://x/") &&
                  m->ping(10, "http://x/", running) && m->ping(10, "http://x/", running) &&
                  m->ping(10, "http://x/", running));
    // EXPECT and not ASSERT, because ASSERT uses a plain return, which a coroutine may not
    // contain.
    EXPECT_TRUE(single && single->success);
    EXPECT_TRUE(p1 && p2 && p3);
    co_return a.size() + b.size();
  };
  // Ten distinct ids in each of the two batches make 20 results; the single test and the three
  // pings bring the measurements to 24.
  EXPECT_EQ(loop.run(run_all()), 20u);
  EXPECT_EQ(f->proxies.size(), 24u);
  EXPECT_EQ(f->peak, 3) << "never more than the limit, and the limit is used";
}

TEST(SpeedyManager, FastestIsTheSmallestSuccessfulDelay) {
  Loop loop;
  auto f = std::make_shared<FakeMeasure>();
  auto m = Manager::create(loop.ex(), "[]", options_with(f));
  EXPECT_FALSE(m->get_fastest_server());

  struct Row {
    std::string id;
    Result<std::int64_t> delay;
  };
  // The failed node is stored with a delay of 0, which would beat 15 if failures were not passed
  // over.
  std::vector<Row> rows = {{"slow", 80}, {"fast", 15}, {"dead", fail("refused")}, {"mid", 30}};
  for (auto& row : rows) {
    // One URL per node, so that the fake can give each its own delay.
    std::string url = "http://" + row.id + "/";
    f->by_url[url] = row.delay;
    m->add_server_config(row.id, node(row.id, row.id + ":1"));
    // Holds for the dead node too, since a failed measurement still comes back as a result.
    ASSERT_TRUE(loop.run(m->test_server_speed(row.id, 1, url)));
  }
  auto best = m->get_fastest_server();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, "fast");
  EXPECT_EQ(best->second.delay, 15);
}

TEST(SpeedyManager, FastestIsNoneWhenEveryTestFailed) {
  Loop loop;
  auto f = std::make_shared<FakeMeasure>();
  f->by_url["http://x/"] = fail("refused");
  auto m = Manager::create(loop.ex(), "[]", options_with(f));
  m->add_server_config("a", node("a", "h:1"));
  ASSERT_TRUE(loop.run(m->test_server_speed("a", 1, "http://x/")));
  // The failure is stored, so it is the success filter, not an empty map, that leaves no fastest
  // server.
  EXPECT_EQ(m->get_all_speed_results().size(), 1u);
  EXPECT_FALSE(m->get_fastest_server());
}

TEST(SpeedyMemLimiter, CountedStartsAndStops) {
  // Atomic because the watch may be releasing while the test reads the count.
  std::atomic<int> releases{0};
  MemLimiter::Options o;
  o.release_every = 20ms;
  o.check_every = 10ms;
  o.release = [&] { ++releases; };
  o.resident = [] { return std::size_t{0}; };
  MemLimiter m(o);

  m.stop();  // without a start: nothing
  EXPECT_FALSE(m.running());
  // Starts are counted: after two of them the first stop leaves the watch running and the second
  // ends it.
  m.start();
  m.start();
  EXPECT_TRUE(eventually([&] { return releases.load() >= 2; })) << "released periodically";
  m.stop();
  EXPECT_TRUE(m.running()) << "the other batch still runs";
  int before = releases.load();
  m.stop();
  EXPECT_FALSE(m.running());
  EXPECT_GT(releases.load(), before) << "released once more at the end";

  m.shut_down();
  m.start();
  EXPECT_FALSE(m.running()) << "no watch after shut-down";
}

TEST(SpeedyMemLimiter, ReleasesBetweenTicksAboveTheSoftLimit) {
  std::atomic<int> releases{0};
  std::atomic<std::size_t> resident{0};
  MemLimiter::Options o;
  // Much longer than the checks, so that periodic releases stay out of the way and those seen come
  // from the soft limit.
  o.release_every = 10s;
  o.check_every = 10ms;
  o.soft_limit = 1000;
  o.release = [&] { ++releases; };
  o.resident = [&] { return resident.load(); };
  MemLimiter m(o);
  m.start();
  // Time for several 10 ms checks at a resident size of 0, under the limit of 1000, none of which
  // may release.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(releases.load(), 0);
  // Now above the limit, so the following checks release without waiting for the period.
  resident = 5000;
  EXPECT_TRUE(eventually([&] { return releases.load() >= 2; }))
      << "released before the 10 s period is up";
  m.stop();
  EXPECT_GT(resident_bytes(), 0u);
}

}  // namespace
}  // namespace zarvex::speedy
