#include "core/internal/fakedns/fakedns.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <mutex>

#include "core/internal/fakedns/dns_server.hpp"

namespace zarvex::fakedns {

namespace asio = boost::asio;

namespace {

// The limit is 2^31 - 1, or 2147483647 seconds; the constructor clamps the configured value to it,
// so -5 becomes 0 and 3600 stays.
constexpr std::uint32_t kMaxTtl = std::numeric_limits<std::int32_t>::max();  // RFC 2181

// Removes one dot at most: "example.com." gives "example.com", "." gives an empty view. The result
// points into the caller's text and must not outlive it.
std::string_view without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

// What one start builds; a later start builds a new one.
struct FakeDNS::Session {
  std::shared_ptr<Pool> pool;                 // the IPv4 pool, also in dual-stack mode
  std::shared_ptr<UnifiedPool> unified_pool;  // dual-stack mode only
  std::shared_ptr<DomainMapper> mapper;
  std::unique_ptr<DNSServer> server;
  asio::steady_timer stats_timer;

  // The timer gets its own strand because the statistics task waits on it while stop or the
  // destructor cancels it from another thread.
  explicit Session(asio::any_io_executor ex) : stats_timer(asio::make_strand(ex)) {}

  bool contains(const ip::address& a) const {
    if (unified_pool) return unified_pool->contains(a);
    return pool && pool->contains(a);
  }
};

// Objects must be owned by a shared_ptr, since start passes weak_from_this() to the server and the
// statistics task.
std::shared_ptr<FakeDNS> FakeDNS::create(asio::any_io_executor executor,
                                         config::FakeDNSConfig config, logger::LoggerPtr logger,
                                         std::shared_ptr<Statistics> stats,
                                         std::vector<asio::any_io_executor> serving) {
  return std::make_shared<FakeDNS>(std::move(executor), std::move(config), std::move(logger),
                                   std::move(stats), std::move(serving));
}

// serving_ copies the executor_ member, as the parameter has already been moved from, and ttl_
// reads config_ for the same reason; both therefore depend on the members' declaration order. With
// no serving executors, DNS is served on the main one.
FakeDNS::FakeDNS(asio::any_io_executor executor, config::FakeDNSConfig config,
                 logger::LoggerPtr logger, std::shared_ptr<Statistics> stats,
                 std::vector<asio::any_io_executor> serving)
    : executor_(std::move(executor)),
      serving_(serving.empty() ? std::vector{executor_} : std::move(serving)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      stats_(stats ? std::move(stats) : std::make_shared<Statistics>()),
      ttl_(static_cast<std::uint32_t>(std::clamp<std::int64_t>(config_.ttl, 0, kMaxTtl))) {}

FakeDNS::~FakeDNS() {
  // Without a stop the socket would stay bound; the serving task holds no owning reference.
  std::unique_lock lock(mu_);
  if (session_) {
    if (session_->server) session_->server->stop();
    // The handler owns the session, not this object, because it may run after the destructor has
    // returned.
    auto s = session_;
    asio::dispatch(s->stats_timer.get_executor(), [s] { s->stats_timer.cancel(); });
  }
}

std::shared_ptr<FakeDNS::Session> FakeDNS::session() {
  std::shared_lock lock(mu_);
  return session_;
}

Result<void> FakeDNS::start(std::string_view listen_address) {
  if (running()) return fail("FakeDNS already running");
  std::unique_lock lock(mu_);
  // Two callers can both pass the unlocked check; this one, under the lock, lets only one of them
  // build a session.
  if (running()) return fail("FakeDNS already running");
  auto s = std::make_shared<Session>(executor_);
  bool v6 = false;
  if (!config_.ipv6_pool.empty()) {
    auto u = UnifiedPool::create(config_.ip_pool, config_.ipv6_pool, config_.prefer_ipv6);
    if (!u) return fail(u.error().wrap("创建统一IP池失败"));
    s->unified_pool = std::move(*u);
    s->pool = s->unified_pool->v4();
    v6 = s->unified_pool->v6() != nullptr;
  } else {
    auto p = Pool::create(config_.ip_pool);
    if (!p) return fail(p.error().wrap("创建IPv4池失败"));
    s->pool = std::move(*p);
  }
  // Zero or a negative size selects the default.
  std::size_t max_size =
      config_.cache_size > 0 ? static_cast<std::size_t>(config_.cache_size) : kDefaultCacheSize;
  if (s->unified_pool) {
    s->mapper = std::make_shared<MapperV6>(s->unified_pool, max_size, stats_);
  } else {
    s->mapper = std::make_shared<Mapper>(s->pool, max_size, stats_);
  }
  s->server = std::make_unique<DNSServer>(serving_, weak_from_this());
  // A failure up to here leaves session_ and running_ untouched, so start can be called again.
  if (auto r = s->server->bind(listen_address); !r) {
    return fail(r.error().wrap("启动DNS服务器失败"));
  }
  logger_->info("DNS服务器启动: {}", listen_address);
  supports_v6_.store(v6, std::memory_order_release);
  // The session is stored before running_ is set, so whoever sees running also finds a session.
  // Serving begins after both, since queries are turned away while running_ is false.
  session_ = s;
  running_.store(true, std::memory_order_release);
  s->server->serve();
  logger_->info("FakeDNS服务启动: {}", listen_address);
  start_stats_task(s);
  return {};
}

void FakeDNS::stop() {
  if (!running()) return;
  std::unique_lock lock(mu_);
  // The exchange makes one of several concurrent callers do the shutdown. session_ is kept,
  // because closed() still needs its server.
  if (!running_.exchange(false)) return;
  if (session_) {
    session_->server->stop();
    // The statistics task ends now rather than at its next tick.
    asio::dispatch(session_->stats_timer.get_executor(),
                   [s = session_] { s->stats_timer.cancel(); });
  }
  logger_->info("FakeDNS服务已停止");
}

// The local pointer keeps the server alive across the wait, even if a new start replaces session_
// meanwhile.
asio::awaitable<void> FakeDNS::closed() {
  if (auto s = session(); s && s->server) co_await s->server->closed();
}

void FakeDNS::start_stats_task(const std::shared_ptr<Session>& s) {
  auto task = [](std::weak_ptr<FakeDNS> weak, std::shared_ptr<Session> s) -> asio::awaitable<void> {
    for (;;) {
      s->stats_timer.expires_after(kStatsInterval);
      // as_tuple delivers a cancelled wait as an error code instead of an exception, so the task
      // ends quietly.
      auto [ec] = co_await s->stats_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The owner is locked only after the wait, so the task never keeps it alive for an interval.
      // The checks also cover a tick that had already expired when the cancel came, and a restart,
      // whose new session has a task of its own.
      auto self = weak.lock();
      if (!self || !self->running() || self->session() != s) co_return;
      self->log_stats();
    }
  };
  asio::co_spawn(s->stats_timer.get_executor(), task(weak_from_this(), s), asio::detached);
}

// One family's allocation: an existing mapping counts as a hit, a new one as a miss.
template <bool kV6>
auto FakeDNS::allocate_in(std::string_view name)
    -> std::optional<std::conditional_t<kV6, ip::address_v6, ip::address_v4>> {
  auto domain = without_trailing_dot(name);
  auto s = session();
  if (!s || !s->mapper) return std::nullopt;
  auto& m = *s->mapper;
  // Lookup and store are separate calls, so two threads can both miss on a new name and both reach
  // store; giving them the same address is up to the mapper.
  auto get = [&] {
    if constexpr (kV6)
      return m.get_ipv6(domain);
    else
      return m.get_ip(domain);
  };
  auto store = [&] {
    if constexpr (kV6)
      return m.store_v6(domain);
    else
      return m.store(domain);
  };
  if (auto a = get()) {
    stats_->mapping_hits.fetch_add(1, std::memory_order_relaxed);
    return a;
  }
  stats_->mapping_misses.fetch_add(1, std::memory_order_relaxed);
  auto a = store();
  if (a) {
    logger_->debug(kV6 ? "FakeDNS(IPv6): 分配 {} -> {}" : "FakeDNS: 分配 {} -> {}", domain,
                   a->to_string());
  } else {
    logger_->warn(kV6 ? "无法为域名 {} 分配IPv6地址" : "无法为域名 {} 分配IP", domain);
  }
  return a;
}

std::optional<ip::address_v4> FakeDNS::allocate(std::string_view name) {
  if (!running()) return std::nullopt;
  return allocate_in<false>(name);
}

std::optional<ip::address_v6> FakeDNS::allocate_v6(std::string_view name) {
  // Without IPv6 support the query ends here, with no miss counted and no warning logged.
  if (!running() || !supports_ipv6()) return std::nullopt;
  return allocate_in<true>(name);
}

std::optional<std::string> FakeDNS::get_domain(const ip::address& addr) {
  if (!running()) return std::nullopt;
  auto s = session();
  // An address outside the pools is not counted as a miss. Counted reverse lookups share the
  // counters with allocations, so the hit rate covers both.
  if (!s || !s->mapper || !s->contains(addr)) return std::nullopt;
  auto d = s->mapper->get_domain(addr);
  (d ? stats_->mapping_hits : stats_->mapping_misses).fetch_add(1, std::memory_order_relaxed);
  return d;
}

bool FakeDNS::is_fake_ip(const ip::address& addr) {
  if (!running()) return false;
  auto s = session();
  return s && s->contains(addr);
}

// Does not check running(), so after a stop it still asks the last session's server.
std::optional<asio::ip::udp::endpoint> FakeDNS::dns_endpoint() {
  auto s = session();
  if (!s || !s->server) return std::nullopt;
  return s->server->local_endpoint();
}

nlohmann::json FakeDNS::stats() {
  auto load = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  nlohmann::json m = nlohmann::json::object();
  std::uint64_t hits = load(stats_->mapping_hits), misses = load(stats_->mapping_misses);
  m["dns_queries"] = load(stats_->dns_queries);
  m["dns_responses"] = load(stats_->dns_responses);
  m["dns_errors"] = load(stats_->dns_errors);
  m["mapping_hits"] = hits;
  m["mapping_misses"] = misses;
  m["mapping_evicted"] = load(stats_->mapping_evicted);
  m["ip_recycled"] = load(stats_->ip_recycled);
  auto s = session();
  if (s && s->mapper) m["mapping_total"] = s->mapper->size();
  if (s && s->pool) {
    std::int64_t allocated = s->pool->allocated();
    m["ip_allocated"] = allocated;
    // Only the IPv4 pool is measured, also in dual-stack mode; the result is held at zero if more
    // is allocated than the size.
    m["ip_available"] = std::max<std::int64_t>(std::int64_t{s->pool->size()} - allocated, 0);
  }
  // 30 hits and 10 misses give 75. With no lookups the key is left out, which avoids dividing by
  // zero.
  if (hits + misses > 0) m["hit_rate"] = double(hits) / double(hits + misses) * 100;
  return m;
}

void FakeDNS::log_stats() {
  auto m = stats();
  // Until a lookup has been counted there is no hit rate; the line shows 0.0 then.
  double hit_rate = m.value("hit_rate", 0.0);
  double allocated = m.value("ip_allocated", 0.0);
  double available = m.value("ip_available", 0.0);
  // 5 allocated and 15 available give 25 percent; without a pool both are 0 and the guard yields
  // 0.
  double use = allocated + available > 0 ? allocated / (available + allocated) * 100 : 0.0;
  logger_->debug("FakeDNS统计: 映射={}, 命中率={:.1f}%, 池使用={:.1f}%",
                 m.value("mapping_total", std::size_t{0}), hit_rate, use);
}

}  // namespace zarvex::fakedns
