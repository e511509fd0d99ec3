// Replies of the proxy core's control API. Only read.
#pragma once

#include <optional>
#include <string>

#include "desktop/records/schema.hpp"

namespace quorvane::records {

// The tables keep one row per field.
// clang-format off

struct ZarvexApiResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<Json> data;  // held as read; null counts as none
};
QV_RECORD(ZarvexApiResponse,
          required("success", &R::success),
          optional("message", &R::message),
          optional("data", &R::data));

struct ZarvexStatusData {
  bool running = false;
};
QV_RECORD(ZarvexStatusData,
          required("running", &R::running));

// clang-format on

}  // namespace quorvane::records
