// The records of the speed tests: a node to test and one test's outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/json/json.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::speedy {

// One node to test, as the desktop client writes it.
struct SpeedyServer {
  std::string id;
  std::string server_addr;  // host:port
  std::string token;
  std::string protocol;  // a transport name; empty fails the test
  std::string ws_path;
  std::string ws_ip;
  bool ws_tls = false;
};

// One test's outcome.
struct SpeedyResult {
  std::string id;
  std::string server_addr;
  std::int64_t delay = 0;  // ms; 0 unless the test succeeded
  bool success = false;
  std::string error_message;
  std::int64_t test_time = 0;  // Unix ms when the measurement ended; 0 where not set
  std::string test_url;
  std::int64_t timeout = 0;  // seconds
};

// Lenient reading (keys ignore case, unknown keys ignored, null is all zero); `record` names
// the enclosing field in error texts, e.g. "BatchSpeedTestRequest.servers".
Result<SpeedyServer> read_server(const json::Value& v, std::string_view record);
Result<std::vector<SpeedyServer>> read_servers(const json::Value& v, std::string_view record);

// Fields in declared order; "id" left out when empty.
json::Value to_json(const SpeedyResult& r);

}  // namespace zarvex::speedy
