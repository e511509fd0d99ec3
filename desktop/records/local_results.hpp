// Records the desktop client only writes: the batch speed-test request's servers (read by the
// core as its SpeedyServer) and the results of discovery and of the raw encrypted requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/records/schema.hpp"

namespace quorvane::records {

// The tables keep one row per field.
// clang-format off

struct SpeedTestServer {
  std::optional<std::string> id;  // the core refuses a batch whose id is null
  std::string server_addr;
  std::optional<std::string> token;
  bool encrypt = true;
  std::string protocol = "tcp";
  std::optional<std::string> ws_ip;
  std::optional<bool> ws_tls;
  std::string test_url;
};
QV_RECORD(SpeedTestServer,
          optional("id", &R::id),
          required("server_addr", &R::server_addr),
          optional("token", &R::token),
          required("encrypt", &R::encrypt),
          required("protocol", &R::protocol),
          optional("ws_ip", &R::ws_ip),
          optional("ws_tls", &R::ws_tls),
          required("test_url", &R::test_url));

struct SpeedTestResult {
  std::string address;
  std::string ip;
  std::int64_t duration_ms = 0;  // also filled when the probe failed
  bool success = false;
  std::optional<std::string> error;
};
QV_RECORD(SpeedTestResult,
          required("address", &R::address),
          required("ip", &R::ip),
          required("duration_ms", &R::duration_ms),
          required("success", &R::success),
          left_out("error", &R::error));

// The winner's time is only in its SpeedTestResult.
struct FastestResult {
  std::string address;
  std::string ip;
};
QV_RECORD(FastestResult,
          required("address", &R::address),
          required("ip", &R::ip));

struct DomainSpeedTestResponse {
  std::vector<SpeedTestResult> results;
  std::optional<FastestResult> fastest;  // none when no probe succeeded
};
QV_RECORD(DomainSpeedTestResponse,
          required("results", &R::results),
          left_out("fastest", &R::fastest));

struct EncryptedHttpResponse {
  std::uint16_t status_code = 0;
  std::string body;      // decrypted; empty when reading or decrypting failed
  std::string raw_body;  // as received
  std::optional<std::string> error;
};
QV_RECORD(EncryptedHttpResponse,
          required("status_code", &R::status_code),
          required("body", &R::body),
          required("raw_body", &R::raw_body),
          left_out("error", &R::error));

// clang-format on

}  // namespace quorvane::records
