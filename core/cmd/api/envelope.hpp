// The control API's reply envelope and its constant replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cmd/api/http_server.hpp"
#include "core/pkg/json/json.hpp"

namespace zarvex::api {

// {"success":..,"message":..,"data":..} and a newline; message left out when empty, data
// when absent.
std::string envelope_text(bool success, std::string_view message,
                          const std::optional<json::Value>& data = std::nullopt);

HttpReply envelope(int status, bool success, std::string_view message,
                   const std::optional<json::Value>& data = std::nullopt);

HttpReply ok(std::string_view message, const json::Value& data);

namespace replies {
HttpReply already_running();
HttpReply idle();
HttpReply stopped();
HttpReply missing_id();
HttpReply missing_server_address();
HttpReply empty_batch();
HttpReply no_results();
}  // namespace replies

// 400 "Invalid request body: {}"
HttpReply invalid_body(const Error& e);

}  // namespace zarvex::api
