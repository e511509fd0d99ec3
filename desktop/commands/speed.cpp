/*
 * Runs speed tests through the core's control API. Each command makes sure that the API answers,
 * builds its request from the parameters and sends it once through the supervisor. Two times are
 * in play: the body's timeout goes to the core, while the wait limits the request on this side,
 * and their defaults differ. The functions in namespace speed do the work on a given supervisor;
 * the last three pass them the process's own.
 */
#include "desktop/commands/speed.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "desktop/text/utf8.hpp"

namespace quorvane::commands {
namespace {

using core_supervisor::AppHandle;
using core_supervisor::HttpMethod;
using core_supervisor::Supervisor;
using records::Json;
using records::Result;

using std::chrono::seconds;

constexpr seconds kSingleRequestTimeout{4};  // not the test's own 10 s: the page's wait
constexpr seconds kSingleTestTimeout{10};
constexpr seconds kBatchTestTimeout{4};
// Added to the batch's timeout to get the request's wait: 4 s + 10 s = 14 s when the page names
// none.
constexpr seconds kBatchGrace{10};
constexpr seconds kFastestTimeout{5};

// A `timeout` of the page's (whole seconds) as a wait: past what a duration holds, the longest.
seconds wait_of(std::uint64_t timeout) {
  // Clamped while still unsigned: the duration's count is signed, so a larger value cast directly
  // could come out negative.
  constexpr auto kMost = static_cast<std::uint64_t>(seconds::max().count());
  return seconds(static_cast<seconds::rep>(std::min(timeout, kMost)));
}

}  // namespace

// An unset id becomes null and an unset token "", but ws_ip and ws_tls are left out altogether.
// The protocol is lowered, so "WS" is sent as "ws".
Json speed_test_body(const records::SpeedTestParams& p) {
  Json body = Json::object();
  body["encrypt"] = p.encrypt.value_or(true);
  body["id"] = p.id ? Json(*p.id) : Json(nullptr);
  body["protocol"] = text::ascii_lower(p.protocol.value_or("tcp"));
  body["server_addr"] = p.server_addr;
  body["test_url"] = p.test_url.value_or(std::string(DEFAULT_TEST_URL));
  body["timeout"] = p.timeout.value_or(kSingleTestTimeout.count());
  body["token"] = p.token.value_or("");
  if (p.ws_ip) body["ws_ip"] = *p.ws_ip;
  if (p.ws_tls) body["ws_tls"] = *p.ws_tls;
  return body;
}

// Differs from the single body: the protocol keeps its case, and an unset token, ws_ip or ws_tls
// stays unset in the record, to be written as null.
std::vector<records::SpeedTestServer> to_speed_test_servers(
    const std::vector<records::SpeedTestParams>& servers) {
  std::vector<records::SpeedTestServer> out;
  out.reserve(servers.size());
  for (const auto& p : servers) {
    records::SpeedTestServer s;
    s.id = p.id;
    s.server_addr = p.server_addr;
    s.token = p.token;
    s.encrypt = p.encrypt.value_or(true);
    s.protocol = p.protocol.value_or("tcp");
    s.ws_ip = p.ws_ip;
    s.ws_tls = p.ws_tls;
    s.test_url = p.test_url.value_or(std::string(DEFAULT_TEST_URL));
    out.push_back(std::move(s));
  }
  return out;
}

Json speed_batch_body(const records::SpeedBatchParams& params) {
  Json body = Json::object();
  body["servers"] = records::list_to_value(to_speed_test_servers(params.servers));
  body["timeout"] = params.timeout.value_or(kBatchTestTimeout.count());
  return body;
}

seconds speed_test_wait(const records::SpeedTestParams& params) {
  return params.timeout ? wait_of(*params.timeout) : kSingleRequestTimeout;
}

seconds speed_batch_wait(const records::SpeedBatchParams& params) {
  // The grace also applies to a timeout of 0, which gives 10 s, so a batch never waits without a
  // limit.
  if (!params.timeout) return kBatchTestTimeout + kBatchGrace;
  const seconds asked = wait_of(*params.timeout);
  // Compared before adding, because the sum could overflow: with max - 5 asked, adding 10 would
  // pass the end, so the wait becomes max.
  return asked > seconds::max() - kBatchGrace ? seconds::max() : asked + kBatchGrace;
}

namespace speed {

Result<Json> test(Supervisor& core, const AppHandle* app, const records::SpeedTestParams& params) {
  // If the core's API cannot be made ready, its error is returned and no request is sent.
  if (auto ready = core.ensure_core_api(app); !ready) return records::fail(ready.error());
  auto reply = core.request_core_api(HttpMethod::post, "/api/v1/speed/test", "SPEED_TEST_FAILED",
                                     speed_test_wait(params), speed_test_body(params));
  if (!reply) {
    std::cout << "单一测速错误: " << reply.error() << '\n' << std::flush;
    return reply;
  }
  // Bytes that are not valid UTF-8 are replaced in the log; the default handler would throw and
  // lose a good reply.
  std::cout << "[单一测速] 返回结果: " << reply->dump(2, ' ', false, Json::error_handler_t::replace)
            << '\n'
            << std::flush;
  return reply;
}

Result<Json> batch(Supervisor& core, const AppHandle* app,
                   const records::SpeedBatchParams& params) {
  if (auto ready = core.ensure_core_api(app); !ready) return records::fail(ready.error());
  auto reply = core.request_core_api(HttpMethod::post, "/api/v1/speed/batch", "SPEED_BATCH_FAILED",
                                     speed_batch_wait(params), speed_batch_body(params));
  if (!reply) std::cout << "批量测速错误: " << reply.error() << '\n' << std::flush;
  return reply;
}

// A GET without a body or parameters; unlike the other two, it logs nothing.
Result<Json> fastest(Supervisor& core, const AppHandle* app) {
  if (auto ready = core.ensure_core_api(app); !ready) return records::fail(ready.error());
  return core.request_core_api(HttpMethod::get, "/api/v1/speed/fastest", "SPEED_FASTEST_FAILED",
                               kFastestTimeout);
}

}  // namespace speed

Result<Json> speed_test(const AppHandle* app, const records::SpeedTestParams& params) {
  return speed::test(core_supervisor::supervisor_global(), app, params);
}

Result<Json> speed_test_batch(const AppHandle* app, const records::SpeedBatchParams& params) {
  return speed::batch(core_supervisor::supervisor_global(), app, params);
}

Result<Json> speed_fastest(const AppHandle* app) {
  return speed::fastest(core_supervisor::supervisor_global(), app);
}

}  // namespace quorvane::commands
