// The JSON-RPC 2.0 envelope of backend calls: the request is only written, straight to text in
// its declared member order; the reply and its error are only read, from the decrypted text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/records/schema.hpp"

namespace quorvane::records {

// The tables keep one row per field.
// clang-format off

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  Json params = Json::object();
  std::string id;  // a fresh UUID v4 per call
};
QV_RECORD(JsonRpcRequest,
          required("jsonrpc", &R::jsonrpc),
          required("method", &R::method),
          required("params", &R::params),
          required("id", &R::id));

struct JsonRpcError {
  std::int32_t code = 0;  // 401 means unauthorised
  std::string message;
};
QV_RECORD(JsonRpcError,
          required("code", &R::code),
          required("message", &R::message));

struct JsonRpcResponse {
  std::string jsonrpc;         // not examined
  std::string id;              // not compared with the request's
  std::optional<Json> result;  // a null result cannot be told from an absent one
  std::optional<JsonRpcError> error;
};
QV_RECORD(JsonRpcResponse,
          required("jsonrpc", &R::jsonrpc),
          required("id", &R::id),
          optional("result", &R::result),
          optional("error", &R::error));

// clang-format on

}  // namespace quorvane::records
