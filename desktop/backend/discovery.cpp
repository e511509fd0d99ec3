/*
 * Fetches the address list from a DNS-over-HTTPS resolver, probes the listed pairs of address and
 * IP, and switches both process-wide clients to the fastest healthy pair. discover_api_endpoints
 * drives the steps in order: list items become probe targets, targets become results, and the
 * winner is carried as an index into those results. A probe's failure stays inside its own result,
 * while a failure of the resolver, the list or a client ends the run with an error text. Without a
 * healthy pair neither client is changed.
 */
#include "desktop/backend/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "core/pkg/async/blocking_pool.hpp"

#include "desktop/backend/encrypted_http.hpp"
#include "desktop/backend/jsonrpc_client.hpp"
#include "desktop/backend/settings.hpp"
#include "desktop/http/client.hpp"

namespace quorvane::backend {
namespace {

using records::DomainItem;
using records::SpeedTestResult;

constexpr std::chrono::seconds kResolverTimeout{10};
const std::string kRule(40, '=');
const std::string kDashes(40, '-');

// Written by length and flushed at once, so progress shows up even when stdout is a buffered pipe.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

SpeedTestResult unsuccessful(std::string address, std::string ip, std::int64_t ms,
                             std::string error) {
  return SpeedTestResult{std::move(address), std::move(ip), ms, false, std::move(error)};
}

// The backend's listed addresses from the resolver's TXT record of `domain`.
Result<std::vector<DomainItem>> fetch_domain_items(std::string_view domain,
                                                   std::string_view resolver_base) {
  http::Client resolver{user_agent(), kResolverTimeout, std::nullopt};
  http::Request query;
  query.url = fmt::format("{}/resolve?name={}&type=TXT", resolver_base, domain);
  auto reply = http::perform(resolver, query);
  // The order of these checks decides which error is reported. A request that failed to send has
  // no status worth reading, so it goes first; a broken body comes after the status, so a 500 with
  // a cut-off body is reported as the status.
  if (reply.failure == http::Failure::send) return fail("DoH请求失败: " + reply.description);
  if (reply.status < 200 || reply.status > 299)
    return fail("DoH请求返回错误状态: " + http::status_text(reply.status));
  if (reply.failure == http::Failure::read) return fail("解析DoH响应失败: " + reply.description);
  auto items = read_discovery_answer(http::decode_text(reply.body, reply.content_type));
  if (!items) return items;
  say(fmt::format("[DoH] 获取到 {} 个域名配置\n", items->size()));
  for (const auto& item : *items) say(fmt::format("  - address: {}, ips: {}\n", item.a, item.i));
  return items;
}

// One target per address and each of its IPs ("ip1,ip2", empty pieces skipped), in list order.
std::vector<ProbeTarget> probe_targets(const std::vector<DomainItem>& items) {
  std::vector<ProbeTarget> targets;
  for (const auto& item : items) {
    std::string_view ips = item.i;
    while (!ips.empty()) {
      const auto comma = ips.find(',');
      if (comma != 0) targets.push_back({item.a, std::string(ips.substr(0, comma))});
      if (comma == std::string_view::npos) break;
      ips.remove_prefix(comma + 1);
    }
  }
  return targets;
}

// The healthy result with the shortest time, the first of equals.
std::optional<std::size_t> fastest_of(const std::vector<SpeedTestResult>& results) {
  std::optional<std::size_t> fastest;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The strict comparison keeps the earlier of equal times: healthy results of 80, 50 and 50 ms
    // choose index 1.
    if (results[i].success && (!fastest || results[i].duration_ms < results[*fastest].duration_ms))
      fastest = i;
  }
  return fastest;
}

void use_for_encrypted_requests(EncryptedApiClient& api, const SpeedTestResult& best) {
  say(fmt::format("[测速] 最快节点: {} (IP: {})\n", best.address, best.ip));
  store_server(api, best.address, best.ip);
  say(fmt::format("[初始化] 已设置最快节点: {} (IP: {})\n", best.address, best.ip));
}

void print_results(const std::vector<SpeedTestResult>& results) {
  say(fmt::format("\n[测速结果] 共测试 {} 个节点:\n{}\n", results.size(), kDashes));
  for (const auto& r : results) {
    if (r.success)
      say(fmt::format("  ✓ {} (IP: {}) - {}ms\n", r.address, r.ip, r.duration_ms));
    else
      say(fmt::format("  ✗ {} (IP: {}) - 失败: {}\n", r.address, r.ip,
                      r.error.value_or("未知错误")));
  }
  say(kDashes + "\n");
}

// Every JSON-RPC call from now on goes to the winner.
Result<void> use_for_rpc(const SpeedTestResult& best) {
  say(fmt::format("\n[选择] 最快节点:\n  地址: {}\n  IP: {}\n", best.address, best.ip));
  auto global = jsonrpc_client_global();
  if (!global) return fail(std::move(global).error());
  // The client's own mutex is taken first, then the address lock, then the IP lock. Both value
  // locks are held across the two writes, so code holding both cannot see the new address beside
  // the old IP. Keep this order wherever these locks are nested.
  std::lock_guard lock((*global)->mutex);
  JsonRpcClient& rpc = (*global)->client;
  {
    std::lock_guard base_lock(rpc.base_url->mutex());
    std::lock_guard ip_lock(rpc.pinned_ip->mutex());
    rpc.base_url->locked_value() = best.address;
    rpc.pinned_ip->locked_value() = best.ip;
  }
  say(fmt::format("\n[更新] 已将所有 API 请求切换到最快节点\n{}\n\n", kRule));
  return {};
}

}  // namespace

std::vector<SpeedTestResult> probe_all(std::vector<ProbeTarget> targets, const Probe& probe,
                                       std::size_t at_once) {
  // Lanes take the next target until none is left. The caller is one of them, so every probe
  // runs even when the pool has no thread to give; a lane the pool starts late finds nothing
  // left and shares the run only to read that.
  struct Run {
    std::vector<ProbeTarget> targets;
    Probe probe;
    std::vector<std::optional<SpeedTestResult>> results;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable finished;
    std::size_t done = 0;

    void lane() {
      // fetch_add hands each index to one lane. With 3 targets and 2 lanes, indices 0 to 2 are
      // probed, while 3 and 4 just end the lanes.
      for (std::size_t i; (i = next.fetch_add(1)) < targets.size();) {
        std::optional<SpeedTestResult> result;
        try {
          result = probe(targets[i]);
        } catch (...) {
          // A probe that ends abnormally contributes no result.
        }
        // The probe runs outside the lock, so lanes wait for each other just to store a result.
        // The count rises even when the probe threw; otherwise the caller would wait forever.
        std::lock_guard lock(mu);
        results[i] = std::move(result);
        if (++done == targets.size()) finished.notify_all();
      }
    }
  };
  // Taken before the vector is moved away on the next lines.
  const std::size_t count = targets.size();
  auto run = std::make_shared<Run>();
  run->targets = std::move(targets);
  run->probe = probe;
  run->results.resize(count);
  // A limit of 0 is raised to 1, and there are no more lanes than targets. With a limit of 16, 40
  // targets post 15 lanes beside the caller's and 5 targets post 4. No targets post nothing, and
  // the wait below ends at once because 0 equals 0.
  const std::size_t lanes = std::min(std::max<std::size_t>(at_once, 1), count);
  for (std::size_t k = 1; k < lanes; ++k)
    zarvex::async::blocking_pool().post([run] { run->lane(); });
  run->lane();

  std::unique_lock lock(run->mu);
  // The predicate is tested before sleeping, so a notification sent before this point is not lost.
  run->finished.wait(lock, [&] { return run->done == count; });
  // Slots left empty by throwing probes are dropped, so a position here may differ from the
  // target's; the address and IP inside a result identify it.
  std::vector<SpeedTestResult> results;
  for (auto& r : run->results)
    if (r) results.push_back(std::move(*r));
  return results;
}

SpeedTestResult probe_api_endpoint(std::string address, std::string ip,
                                   std::chrono::milliseconds limit) {
  std::string url = address;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/health";
  auto client = new_pinned_http_client(ip, url);
  if (!client) return unsuccessful(std::move(address), std::move(ip), 0, client.error());
  http::Request request;
  request.url = url;
  request.head_limit = limit;
  auto reply = http::perform(*client, request);
  // The time runs to the reply's head, so a slow body does not count in the ranking.
  const auto ms = static_cast<std::int64_t>(reply.head_elapsed.count());
  // A read failure takes the default branch on purpose: a status is known by then, and a wrong one
  // is reported ahead of the broken body. A timeout reports the limit itself as its time.
  switch (reply.failure) {
    case http::Failure::head_limit:
      return unsuccessful(std::move(address), std::move(ip), limit.count(), "请求超时");
    case http::Failure::send:
      return unsuccessful(std::move(address), std::move(ip), ms, "请求失败: " + reply.description);
    default: break;
  }
  if (reply.status != 200)
    return unsuccessful(std::move(address), std::move(ip), ms,
                        "HTTP状态码: " + http::status_text(reply.status));
  if (reply.failure == http::Failure::read)
    return unsuccessful(std::move(address), std::move(ip), ms, "读取响应失败: " + reply.description);
  auto health = records::from_text<records::HealthCheckResponse>(
      http::decode_text(reply.body, reply.content_type));
  if (!health) return unsuccessful(std::move(address), std::move(ip), ms, "JSON解析失败: " + health.error());
  if (health->message != "ok")
    return unsuccessful(std::move(address), std::move(ip), ms,
                        "健康检查失败: message=" + health->message);
  return SpeedTestResult{std::move(address), std::move(ip), ms, true, std::nullopt};
}

Result<records::Json> discover_api_endpoints(std::string_view domain,
                                             std::string_view resolver_base) {
  say(fmt::format("\n{}\n[启动] 开始获取域名配置并测速: {}\n{}\n\n", kRule, domain, kRule));
  // Obtained before any request is sent, so a client that cannot be had ends the run without
  // probing.
  auto api = encrypted_http_client_global();
  if (!api) return fail(std::move(api).error());
  auto items = fetch_domain_items(domain, resolver_base);
  if (!items) return fail(std::move(items).error());

  records::DomainSpeedTestResponse response;
  response.results = probe_all(
      probe_targets(*items),
      [](const ProbeTarget& t) { return probe_api_endpoint(t.address, t.ip, kProbeLimit); },
      kProbesAtOnce);
  const auto fastest = fastest_of(response.results);
  if (!fastest) {
    say("[测速] 未找到可用节点\n");
  } else {
    use_for_encrypted_requests(**api, response.results[*fastest]);
  }
  print_results(response.results);

  if (!fastest) {
    say(fmt::format("\n[警告] 未找到可用节点，将使用默认服务器\n{}\n\n", kRule));
    // Finding no healthy pair is still a success for the caller: the response carries the failed
    // results and no winner.
    return records::to_value(response);
  }
  const auto& best = response.results[*fastest];
  response.fastest = records::FastestResult{best.address, best.ip};
  if (auto used = use_for_rpc(best); !used) return fail(std::move(used).error());
  records::Json value = records::to_value(response);
  // The record carries no time of its own; the page reads the winner's from here too.
  value["fastest"]["duration_ms"] = best.duration_ms;
  return value;
}

}  // namespace quorvane::backend
