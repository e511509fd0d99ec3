// The shape every backend-facing command body shares: the process-wide JSON-RPC client held
// locked from before the token step until the answer is built, one call, the result read into
// its record, and a failure text that is the command's prefix followed by the inner text.
// Blocking: bodies run on the worker pool, never on the GTK thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend/jsonrpc_client.hpp"
#include "desktop/commands/backend_params.hpp"
#include "desktop/records/records.hpp"

namespace quorvane::commands {

using backend::JsonRpcClient;
using records::fail;
using records::Json;
using records::Result;

// How long one command's backend work may take, the wait for its turn included: behind a
// stalled call each waiting command gives up at its own deadline, so waits never add up.
inline constexpr std::chrono::seconds kCommandLimit{12};

// Runs body(client) with the global client's lock held, every call within kCommandLimit of the
// command's start; the lock is let go before the caller answers the page. A client that cannot
// be made gives its own text as the inner text.
template <class Body>
Result<Json> with_backend(Body&& body) {
  auto global = backend::jsonrpc_client_global();
  if (!global) return fail(std::move(global).error());
  const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  std::unique_lock lock((*global)->mutex, deadline);
  if (!lock) return fail(std::string(backend::kNoAnswer));
  JsonRpcClient client = (*global)->client;  // the same slots, with this command's deadline
  client.deadline = deadline;
  return body(client);
}

// The command's prefix before a failure's inner text; a success passes through.
Result<Json> prefixed(std::string_view prefix, Result<Json> result);

// One call of `method`; whether the session token goes along is the method's own rule.
Result<Json> call(JsonRpcClient& client, std::string_view method, const Json& params);

// The result value as the record T, or "Failed to parse <what> response: " and the reader's text.
template <records::Record T>
Result<T> read_result(const Json& value, std::string_view what) {
  auto record = records::from_value<T>(value);
  if (!record) return fail("Failed to parse " + std::string(what) + " response: " + record.error());
  return record;
}

// A call's result read as T and written for the page with the record's own keys.
template <records::Record T>
Result<Json> as_record(Result<Json> result, std::string_view what) {
  if (!result) return fail(std::move(result).error());
  auto record = read_result<T>(*result, what);
  if (!record) return fail(std::move(record).error());
  return records::to_value(*record);
}

// One call whose result is read as T and written for the page with the record's own keys.
template <records::Record T>
Result<Json> call_for_record(JsonRpcClient& client, std::string_view method, const Json& params,
                             std::string_view what) {
  return as_record<T>(call(client, method, params), what);
}

// An event report (analytics, device registration): one call outside the user's turn (see
// backend::send_event), its result read as T and written with the record's own keys.
template <records::Record T>
Result<Json> report_event(std::string_view method, const Json& params, std::string_view what) {
  return as_record<T>(backend::send_event(method, params), what);
}

// A command of one call whose result goes to the page as it came.
Result<Json> pass_through(std::string_view prefix, std::string_view method, const Json& params);

// A command of one call whose result is read as T and written with the record's own keys.
template <records::Record T>
Result<Json> record_command(std::string_view prefix, std::string_view method, const Json& params,
                            std::string_view what) {
  return prefixed(prefix, with_backend([&](JsonRpcClient& client) {
                    return call_for_record<T>(client, method, params, what);
                  }));
}

// The session token as stored now (none, or a text that may be empty).
std::optional<std::string> stored_token(JsonRpcClient& client);

}  // namespace quorvane::commands
