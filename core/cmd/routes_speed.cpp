// Node speed tests, their stored results and the fastest node, and the ping through the
// running tunnel client.
#include <boost/asio/use_awaitable.hpp>

#include "core/cmd/api/envelope.hpp"
#include "core/cmd/routes.hpp"
#include "core/internal/client/delay.hpp"
#include "core/settings.hpp"

namespace zarvex::routes {

namespace asio = boost::asio;
using api::HttpReply;
using api::HttpRequest;

namespace {

struct SpeedTestRequest {
  speedy::SpeedyServer server;  // id, server_addr, token, protocol, ws_path, ws_ip, ws_tls
  std::int64_t timeout = 0;
  std::string test_url;
};

struct BatchSpeedTestRequest {
  std::vector<speedy::SpeedyServer> servers;
  std::int64_t timeout = 0;
  std::string test_url;
};

struct PingRequest {
  std::int64_t timeout = 0;
  std::string test_url;
};

// The body's one JSON value as an object (null reads as all zero); the error names `type`.
Result<json::Value> read_body(const std::string& body, std::string_view type) {
  auto v = json::parse(body);
  if (!v) return fail(v.error());
  if (v->is_null()) return json::Value::object();
  if (!v->is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type main.{}",
                            json::kind_name(*v), type),
                ErrorKind::invalid);
  }
  return v;
}

// timeout and test_url, shared by the three request records.
Result<void> read_common(const json::Value& v, std::string_view type, std::int64_t& timeout,
                         std::string& test_url) {
  if (auto r = json::read_field(v, "timeout", fmt::format("{}.timeout", type), timeout); !r) {
    return r;
  }
  return json::read_field(v, "test_url", fmt::format("{}.test_url", type), test_url);
}

Result<SpeedTestRequest> read_speed_test(const std::string& body) {
  auto v = read_body(body, "SpeedTestRequest");
  if (!v) return fail(v.error());
  SpeedTestRequest req;
  auto server = speedy::read_server(*v, "SpeedTestRequest");
  if (!server) return fail(server.error());
  req.server = std::move(*server);
  if (auto r = read_common(*v, "SpeedTestRequest", req.timeout, req.test_url); !r) {
    return fail(r.error());
  }
  return req;
}

Result<BatchSpeedTestRequest> read_batch(const std::string& body) {
  auto v = read_body(body, "BatchSpeedTestRequest");
  if (!v) return fail(v.error());
  BatchSpeedTestRequest req;
  if (const json::Value* servers = json::lookup(*v, "servers")) {
    auto list = speedy::read_servers(*servers, "BatchSpeedTestRequest.servers");
    if (!list) return fail(list.error());
    req.servers = std::move(*list);
  }
  if (auto r = read_common(*v, "BatchSpeedTestRequest", req.timeout, req.test_url); !r) {
    return fail(r.error());
  }
  return req;
}

Result<PingRequest> read_ping(const std::string& body) {
  auto v = read_body(body, "PingRequest");
  if (!v) return fail(v.error());
  PingRequest req;
  if (auto r = read_common(*v, "PingRequest", req.timeout, req.test_url); !r) {
    return fail(r.error());
  }
  return req;
}

// Zero or less is the default, and no timeout goes past the longest: a test must neither run
// without a limit nor hold its slot for hours.
void apply_defaults(std::int64_t& timeout, std::string& test_url) {
  timeout = client::delay_timeout_seconds(timeout);
  if (test_url.empty()) test_url = std::string(settings::kConnectivityCheckUrl);
}

json::Value results_object(const std::map<std::string, speedy::SpeedyResult>& results) {
  json::Value data = json::Value::object();
  for (const auto& [id, r] : results) data[id] = speedy::to_json(r);
  return data;
}

asio::awaitable<HttpReply> speed_test(std::shared_ptr<State> s, HttpRequest http) {
  auto req = read_speed_test(http.body);
  if (!req) co_return api::invalid_body(req.error());
  if (req->server.id.empty()) co_return api::replies::missing_id();
  if (req->server.server_addr.empty()) co_return api::replies::missing_server_address();
  apply_defaults(req->timeout, req->test_url);
  if (req->server.protocol.empty()) req->server.protocol = "tcp";

  std::string id = req->server.id;
  s->speed_manager->add_server_config(id, req->server);
  auto testing = s->speed_manager->test_server_speed(id, req->timeout, req->test_url);
  auto tested = co_await std::move(testing);
  if (!tested) {
    co_return api::envelope(500, false, fmt::format("Speed test failed: {}", tested.error().text()));
  }
  co_return api::ok("Speed test completed", speedy::to_json(*tested));
}

asio::awaitable<HttpReply> batch_speed_test(std::shared_ptr<State> s, HttpRequest http) {
  auto req = read_batch(http.body);
  if (!req) co_return api::invalid_body(req.error());
  if (req->servers.empty()) co_return api::replies::empty_batch();
  for (std::size_t i = 0; i < req->servers.size(); ++i) {
    if (req->servers[i].id.empty()) {
      co_return api::envelope(400, false,
                              fmt::format("server[{}] missing required field 'id'", i));
    }
  }
  apply_defaults(req->timeout, req->test_url);

  std::vector<std::string> ids;
  ids.reserve(req->servers.size());
  for (auto& server : req->servers) {
    ids.push_back(server.id);
    s->speed_manager->add_server_config(ids.back(), std::move(server));
  }
  auto testing =
      s->speed_manager->batch_test_server_speed(std::move(ids), req->timeout, req->test_url);
  auto results = co_await std::move(testing);
  co_return api::ok(fmt::format("Batch speed test completed for {} servers", results.size()),
                    results_object(results));
}

asio::awaitable<HttpReply> results(std::shared_ptr<State> s, HttpRequest) {
  co_return api::ok("Results retrieved successfully",
                    results_object(s->speed_manager->get_all_speed_results()));
}

asio::awaitable<HttpReply> fastest(std::shared_ptr<State> s, HttpRequest) {
  auto best = s->speed_manager->get_fastest_server();
  if (!best) co_return api::replies::no_results();
  json::Value data = json::Value::object();
  data["result"] = speedy::to_json(best->second);
  data["server_addr"] = best->first;  // the id under which the result is stored
  co_return api::ok("Fastest server retrieved successfully", data);
}

asio::awaitable<HttpReply> ping(std::shared_ptr<State> s, HttpRequest http) {
  auto req = read_ping(http.body);
  if (!req) co_return api::invalid_body(req.error());
  apply_defaults(req->timeout, req->test_url);

  std::shared_ptr<const config::Config> cfg;
  int port = 0;
  {
    auto guard = co_await s->client_mu.lock();
    cfg = s->current_config;
    // The port actually bound (a configuration may leave the choice to the system), read
    // before a stop may clear it.
    if (s->current_client) port = s->current_client->socks5_port();
  }
  if (port == 0 || !cfg) co_return api::replies::idle();

  auto proxy = fmt::format("socks5://127.0.0.1:{}", port);
  auto measuring = s->speed_manager->ping(req->timeout, std::move(req->test_url), std::move(proxy));
  auto delay = co_await std::move(measuring);
  if (!delay) {
    co_return api::envelope(500, false, fmt::format("Ping failed: {}", delay.error().text()));
  }
  json::Value data = json::Value::object();
  data["delay_ms"] = *delay;
  data["server_addr"] = cfg->client.server_addr;
  data["socks5_port"] = port;
  co_return api::ok("Ping completed", data);
}

template <auto F>
api::Handler bind(const std::shared_ptr<State>& s) {
  return [s](HttpRequest r) { return F(s, std::move(r)); };
}

}  // namespace

void add_speed_routes(std::vector<api::Route>& t, std::shared_ptr<State> s) {
  if (!s->speed_manager) {
    speedy::Manager::Options options;
    options.client.io_pool = s->io_pool;
    s->speed_manager = speedy::Manager::create(s->ex, "[]", std::move(options));
  }
  t.push_back({"POST", "/api/v1/client/ping", "测试当前客户端延迟", bind<ping>(s)});
  t.push_back({"POST", "/api/v1/speed/test", "单节点测速", bind<speed_test>(s)});
  t.push_back({"POST", "/api/v1/speed/batch", "多节点测速", bind<batch_speed_test>(s)});
  t.push_back({"GET", "/api/v1/speed/results", "获取所有测速结果", bind<results>(s)});
  t.push_back({"GET", "/api/v1/speed/fastest", "获取最快的服务器", bind<fastest>(s)});
}

}  // namespace zarvex::routes
