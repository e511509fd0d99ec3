// Records read from text that comes from outside the backend's JSON-RPC road: the resolver's
// DNS-over-HTTPS answer, the decoded TXT list, a health reply, and a node's extra settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/records/schema.hpp"

namespace quorvane::records {

// The tables keep one row per field.
// clang-format off

struct DoHAnswer {
  std::string data;  // the TXT text as the resolver gives it
};
QV_RECORD(DoHAnswer,
          required("data", &R::data));

struct DoHResponse {
  std::optional<std::vector<DoHAnswer>> Answer;  // the resolver's capital A
};
QV_RECORD(DoHResponse,
          optional("Answer", &R::Answer));

struct DomainItem {
  std::string i;  // IP addresses joined by ","
  std::string a;  // a backend base address
};
QV_RECORD(DomainItem,
          required("i", &R::i),
          required("a", &R::a));

struct HealthCheckResponse {
  std::string message;  // healthy only when exactly "ok"
  std::optional<std::string> status;
};
QV_RECORD(HealthCheckResponse,
          required("message", &R::message),
          optional("status", &R::status));

struct NodeExtraConfig {
  std::optional<std::string> cf_ips;  // front addresses, comma-separated
  std::optional<std::string> ws_tls;  // "true" in any case means TLS; none means TLS too
  std::optional<std::string> ws_path;
  std::optional<std::string> server_addr;
};
QV_RECORD(NodeExtraConfig,
          optional_defaulted("cf_ips", &R::cf_ips),
          optional_defaulted("ws_tls", &R::ws_tls),
          optional_defaulted("ws_path", &R::ws_path),
          optional_defaulted("server_addr", &R::server_addr));

// clang-format on

}  // namespace quorvane::records
