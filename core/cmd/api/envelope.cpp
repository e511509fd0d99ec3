/*
 * Builds the control API's JSON replies: the named helpers fix a status and message and go through
 * envelope(), which wraps the text from envelope_text() in an HttpReply, while the HTTP server
 * also calls envelope_text() directly for its refusals.
 */
#include "core/cmd/api/envelope.hpp"

namespace zarvex::api {

std::string envelope_text(bool success, std::string_view message,
                          const std::optional<json::Value>& data) {
  json::Value v = json::Value::object();
  v["success"] = success;
  if (!message.empty()) v["message"] = message;
  // Tests presence, not content: an empty object passed as data is still written.
  if (data) v["data"] = *data;
  auto text = json::write(v);
  text.push_back('\n');
  return text;
}

HttpReply envelope(int status, bool success, std::string_view message,
                   const std::optional<json::Value>& data) {
  // The last field is drop; set to true, it would make the server close the connection without
  // answering.
  return HttpReply{status, "application/json", envelope_text(success, message, data), false};
}

HttpReply ok(std::string_view message, const json::Value& data) {
  return envelope(200, true, message, data);
}

namespace replies {
HttpReply already_running() { return envelope(409, false, "Zarvex client is already running"); }
// Status 200 with success false: a caller must read the success field, since the status alone
// doesn't tell this from stopped().
HttpReply idle() { return envelope(200, false, "No Zarvex client is running"); }
HttpReply stopped() { return envelope(200, true, "Zarvex client stopped successfully"); }
HttpReply missing_id() { return envelope(400, false, "id is required"); }
HttpReply missing_server_address() { return envelope(400, false, "server_addr is required"); }
HttpReply empty_batch() { return envelope(400, false, "servers list cannot be empty"); }
HttpReply no_results() { return envelope(200, false, "No speed test results available"); }
}  // namespace replies

HttpReply invalid_body(const Error& e) {
  return envelope(400, false, fmt::format("Invalid request body: {}", e.text()));
}

}  // namespace zarvex::api
