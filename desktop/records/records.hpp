// The desktop client's records and how they are read from JSON and written to it.
//
// Reading gives the record or one error text, to which every caller puts its own prefix.
// Errors of a read from text end with " at line L column C"; those from a value carry none.
// Writing never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/core_replies.hpp"
#include "desktop/records/discovery.hpp"
#include "desktop/records/envelope.hpp"
#include "desktop/records/json_text.hpp"
#include "desktop/records/local_results.hpp"
#include "desktop/records/params.hpp"
#include "desktop/records/result.hpp"
#include "desktop/records/results.hpp"
#include "desktop/records/schema.hpp"

namespace quorvane::records {

// An object by key, an array by position; any other value is an invalid type.
template <Record T>
Result<T> from_value(const Json& value);
// Exactly one value with only whitespace around it, at most max_depth levels deep.
template <Record T>
Result<T> from_text(std::string_view text);
// A JSON array of records, in order; the first element that fails ends the read.
template <Record T>
Result<std::vector<T>> list_from_value(const Json& value);
template <Record T>
Result<std::vector<T>> list_from_text(std::string_view text);

// An object with one member per field; a none optional member is null, or left out where the
// record says so. The object's keys stand in byte order.
template <Record T>
Json to_value(const T& record);
template <Record T>
Json list_to_value(const std::vector<T>& records);

// The request's compact text, members in declaration order (jsonrpc, method, params, id).
std::string write_request(const JsonRpcRequest& request);

// For the log: NodeExtraConfig { cf_ips: Some("1.1.1.1"), ws_tls: None, ... }
std::string to_debug_text(const NodeExtraConfig& extra);

// The names the command bodies call.
inline Json write_user_info(const UserInfo& user) {
  return to_value(user);
}
inline Result<NodeInfoResponse> node_info_response_from_value(const Json& value) {
  return from_value<NodeInfoResponse>(value);
}
inline Result<std::vector<NodeInfoResponse>> read_node_info_list(const Json& array) {
  return list_from_value<NodeInfoResponse>(array);
}
inline Result<std::vector<PackageItem>> read_package_item_list(const Json& array) {
  return list_from_value<PackageItem>(array);
}

}  // namespace quorvane::records
