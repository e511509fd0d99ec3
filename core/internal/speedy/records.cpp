/*
 * Converts speed test records between JSON and structs. Reading checks the shape of the value
 * first, then fills the fields one by one and returns the first error, so a caller gets a complete
 * record or none. The list reader applies the single reader to each element.
 */
#include "core/internal/speedy/records.hpp"

#include <utility>

namespace zarvex::speedy {

namespace {

constexpr std::string_view kServerType = "speedy.SpeedyServer";

// Builds the path used in error texts: "BatchSpeedTestRequest.servers" and "token" give
// "BatchSpeedTestRequest.servers.token".
std::string field(std::string_view record, std::string_view key) {
  return fmt::format("{}.{}", record, key);
}

}  // namespace

Result<SpeedyServer> read_server(const json::Value& v, std::string_view record) {
  SpeedyServer s;
  if (v.is_null()) return s;
  if (!v.is_object()) return fail(json::type_error(v, record, kServerType));
  // Pairs each key with the string member it fills; ws_tls is a bool, so it is read separately
  // below.
  static constexpr std::pair<std::string_view, std::string SpeedyServer::*> kTexts[] = {
      {"id", &SpeedyServer::id},           {"server_addr", &SpeedyServer::server_addr},
      {"token", &SpeedyServer::token},     {"protocol", &SpeedyServer::protocol},
      {"ws_path", &SpeedyServer::ws_path}, {"ws_ip", &SpeedyServer::ws_ip},
  };
  for (const auto& [key, member] : kTexts) {
    if (auto r = json::read_field(v, key, field(record, key), s.*member); !r) return fail(r.error());
  }
  if (auto r = json::read_field(v, "ws_tls", field(record, "ws_tls"), s.ws_tls); !r) {
    return fail(r.error());
  }
  return s;
}

Result<std::vector<SpeedyServer>> read_servers(const json::Value& v, std::string_view record) {
  std::vector<SpeedyServer> list;
  if (v.is_null()) return list;
  if (!v.is_array()) return fail(json::type_error(v, record, "[]speedy.SpeedyServer"));
  list.reserve(v.size());
  for (const auto& item : v) {
    // A null element still adds a default server, keeping positions aligned with the array. Errors
    // carry no index, since all elements share one record name.
    auto s = read_server(item, record);
    if (!s) return fail(s.error());
    list.push_back(std::move(*s));
  }
  return list;
}

json::Value to_json(const SpeedyResult& r) {
  json::Value v = json::Value::object();
  if (!r.id.empty()) v["id"] = r.id;
  v["server_addr"] = r.server_addr;
  v["delay"] = r.delay;
  v["success"] = r.success;
  v["error_message"] = r.error_message;
  v["test_time"] = r.test_time;
  v["test_url"] = r.test_url;
  v["timeout"] = r.timeout;
  return v;
}

}  // namespace zarvex::speedy
