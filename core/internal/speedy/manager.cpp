/*
 * Measures nodes by starting a short-lived tunnel client for each test, timing a URL through its
 * local SOCKS5 port, stopping it and storing the outcome by node id. A batch spawns one such test
 * per listed id and gathers the outcomes through a channel. Tests and pings queue for the same
 * slots, which bounds how many run at once. The node and result maps are shared between threads
 * under a reader/writer mutex, which is held just for map access and not across a suspension.
 */
#include "core/internal/speedy/manager.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/client/delay.hpp"

// GCC 12 pairs the coroutine frames' class-specific operator delete with the wrong new in
// some frames and warns (GCC bug 109224); the frames are allocated and freed by Asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvex::speedy {

namespace asio = boost::asio;

namespace {

// Delivers the error code as a value instead of throwing, so a cancelled wait simply ends.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // A zero delay returns at once, without a timer or a trip through the executor.
  if (d <= std::chrono::milliseconds::zero()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  // Wall-clock time, because the value is reported as a date; a steady clock has no fixed epoch.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The throw-away client's configuration: every connection through the tunnel, and fake DNS
// off so that it never takes the running tunnel client's DNS port.
std::shared_ptr<const config::Config> test_config(const SpeedyServer& s) {
  auto cfg = std::make_shared<config::Config>();
  cfg->log_level = "info";
  auto& c = cfg->client;
  c.socks5_port = 0;  // bound by the client itself: no window for another program to take it
  c.server_addr = s.server_addr;
  c.token = s.token;
  c.protocol = s.protocol;
  c.ws_path = s.ws_path;
  c.ws_ip = s.ws_ip;
  c.ws_tls = s.ws_tls;
  c.enable_udp = true;
  c.fakedns = json::Value(false);
  return cfg;
}

}  // namespace

// A counting semaphore: a channel with room for one token per test that may run, so a test
// beyond the limit waits in the channel's queue (first come, first served).
class Manager::Slots {
 public:
  // At least one token of room: with a limit of 0 each send would wait for a receiver, and no test
  // could ever start.
  Slots(asio::any_io_executor ex, std::size_t n) : tokens_(std::move(ex), std::max<std::size_t>(n, 1)) {}

  // Returns one slot when it goes out of scope. It must be made only after take has finished, and
  // it cannot be copied, because each copy would remove a token of its own.
  class Held {
   public:
    explicit Held(std::shared_ptr<Slots> s) : s_(std::move(s)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      // A destructor cannot suspend, so the token is taken out with the non-waiting call. The room
      // this frees lets the longest-waiting sender in.
      s_->tokens_.try_receive([](boost::system::error_code) {});
    }

   private:
    std::shared_ptr<Slots> s_;
  };

  // The pointer is passed by value so that the coroutine's frame keeps the channel alive while it
  // waits.
  static asio::awaitable<void> take(std::shared_ptr<Slots> s) {
    co_await s->tokens_.async_send(boost::system::error_code{}, use_tuple);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens_;
};

std::shared_ptr<Manager> Manager::create(asio::any_io_executor ex, std::string_view servers_json,
                                         Options options) {
  auto parsed = json::parse(servers_json);
  if (!parsed) return nullptr;
  auto servers = read_servers(*parsed, "[]speedy.SpeedyServer");
  if (!servers) return nullptr;
  // The constructor is private, which rules out make_shared here.
  auto m = std::shared_ptr<Manager>(new Manager(std::move(ex), std::move(options)));
  for (auto& s : *servers) {
    auto id = s.id;
    // When the list repeats an id, the later entry wins. No lock is needed, as no other thread can
    // see the manager yet.
    m->server_configs_[id] = std::move(s);
  }
  return m;
}

std::shared_ptr<Manager> Manager::create(asio::any_io_executor ex, std::string_view servers_json) {
  return create(std::move(ex), servers_json, Options{});
}

// The initialisers of slots_ and mem_ read the members, not the moved-from parameters, so ex_ and
// options_ must stay declared before them.
Manager::Manager(asio::any_io_executor ex, Options options)
    : ex_(std::move(ex)),
      options_(std::move(options)),
      slots_(std::make_shared<Slots>(ex_, options_.max_tests_at_once)),
      mem_(options_.memory) {
  if (!options_.measure) options_.measure = client::measure_delay;
}

void Manager::add_server_config(const std::string& id, SpeedyServer s) {
  std::unique_lock lock(mu_);
  server_configs_[id] = std::move(s);
}

std::optional<SpeedyServer> Manager::get_server_config(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = server_configs_.find(id);
  if (it == server_configs_.end()) return std::nullopt;
  // Returns a copy, so a test under way keeps its node's settings even if add_server_config
  // replaces them.
  return it->second;
}

asio::awaitable<Result<SpeedyResult>> Manager::test_server_speed(std::string id,
                                                                  std::int64_t timeout_seconds,
                                                                  std::string test_url) {
  // Looked up before queueing, so an unknown id fails at once and uses no slot.
  auto server = get_server_config(id);
  if (!server) co_return fail(fmt::format("服务器配置不存在: {}", id), ErrorKind::not_found);

  co_await Slots::take(slots_);
  // Declared before the tunnel so that it is destroyed after it: the slot stays taken until the
  // client has been stopped and the pause that follows is over.
  Slots::Held held(slots_);
  auto tunnel = client::Client::create(ex_, test_config(*server), options_.client);
  auto started = co_await tunnel->start();
  if (!started) {
    // A half-started client may hold sockets; it is never used again.
    co_await tunnel->stop();
    SpeedyResult r;
    r.id = id;
    r.server_addr = server->server_addr;
    r.error_message = fmt::format("启动客户端失败: {}", started.error().text());
    co_return r;
  }
  co_await sleep_for(options_.settle);

  auto proxy = fmt::format("socks5://127.0.0.1:{}", tunnel->socks5_port());
  auto measuring = options_.measure(timeout_seconds, test_url, std::move(proxy));
  auto measured = co_await std::move(measuring);

  SpeedyResult r;
  r.id = id;
  r.server_addr = server->server_addr;
  r.test_time = unix_millis_now();
  r.test_url = test_url;
  r.timeout = timeout_seconds;
  if (measured) {
    r.success = true;
    r.delay = *measured;
  } else {
    r.error_message = measured.error().text();
  }

  co_await tunnel->stop();
  co_await sleep_for(options_.after_stop);
  {
    std::unique_lock lock(mu_);
    // Replaces the node's earlier result, even a success by a failure.
    speed_results_[id] = r;
  }
  co_return r;
}

asio::awaitable<std::map<std::string, SpeedyResult>> Manager::batch_test_server_speed(
    std::vector<std::string> ids, std::int64_t timeout_seconds, std::string test_url) {
  // Lives as long as this coroutine's frame, so the memory watch covers the whole batch.
  MemLimiter::Hold hold(mem_);

  struct Batch {
    std::mutex mu;
    std::map<std::string, SpeedyResult> results;
  };
  // Shared with the detached tasks, which may touch it independently of this coroutine's frame.
  auto batch = std::make_shared<Batch>();
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for every task's signal, so no task waits on the batch.
  auto done = std::make_shared<Done>(ex_, ids.size());

  for (const auto& id : ids) {
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), batch, done, id, timeout_seconds,
         test_url]() -> asio::awaitable<void> {
          auto testing = self->test_server_speed(id, timeout_seconds, test_url);
          auto tested = co_await std::move(testing);
          SpeedyResult r;
          if (tested) {
            r = std::move(*tested);
          } else {
            r.id = id;
            // For an unknown id this finds nothing either, and the address stays empty.
            if (auto s = self->get_server_config(id)) r.server_addr = s->server_addr;
            r.error_message = fmt::format("测速失败: {}", tested.error().text());
          }
          {
            std::lock_guard lock(batch->mu);
            batch->results[id] = std::move(r);
          }
          // Signalled only after the result is in the map, so once every signal has arrived the
          // map is complete.
          done->try_send(boost::system::error_code{});
        },
        asio::detached);
  }
  // Counts the listed ids, not the map's entries: a, b, a sends three signals but leaves two
  // results. An empty list skips the loop and gives an empty map.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    co_await done->async_receive(use_tuple);
  }
  std::lock_guard lock(batch->mu);
  co_return std::move(batch->results);
}

asio::awaitable<Result<std::int64_t>> Manager::ping(std::int64_t timeout_seconds,
                                                     std::string test_url, std::string proxy_url) {
  co_await Slots::take(slots_);
  Slots::Held held(slots_);
  auto measuring = options_.measure(timeout_seconds, std::move(test_url), std::move(proxy_url));
  co_return co_await std::move(measuring);
}

std::map<std::string, SpeedyResult> Manager::get_all_speed_results() const {
  std::shared_lock lock(mu_);
  return speed_results_;
}

std::optional<std::pair<std::string, SpeedyResult>> Manager::get_fastest_server() const {
  std::shared_lock lock(mu_);
  const std::pair<const std::string, SpeedyResult>* best = nullptr;
  for (const auto& entry : speed_results_) {
    if (!entry.second.success) continue;
    // The strict comparison keeps the first id in map order on a tie. The pointer into the map is
    // valid only while the lock is held, so the result is copied out before returning.
    if (!best || entry.second.delay < best->second.delay) best = &entry;
  }
  if (!best) return std::nullopt;
  return std::pair(best->first, best->second);
}

void Manager::stop() { mem_.shut_down(); }

}  // namespace zarvex::speedy
