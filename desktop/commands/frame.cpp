/*
 * Supplies the plain functions under the command frame and the record writers its templates need
 * at link time. A simple command runs from pass_through into with_backend, which locks the client,
 * then through call to the backend, and the outcome comes back through prefixed, which touches
 * failures only.
 */
#include "desktop/commands/frame.hpp"

#include "desktop/records/engine.hpp"

namespace quorvane::commands {

Result<Json> prefixed(std::string_view prefix, Result<Json> result) {
  if (result) return result;
  return fail(std::string(prefix) + std::move(result).error());
}

Result<Json> call(JsonRpcClient& client, std::string_view method, const Json& params) {
  // The token rule is looked up by method name here, so callers cannot forget it or decide it
  // differently.
  return backend::call_rpc(client, method, params, backend::method_sends_token(method));
}

Result<Json> pass_through(std::string_view prefix, std::string_view method, const Json& params) {
  // Capturing by reference is sound because with_backend runs the body before it returns.
  return prefixed(
      prefix, with_backend([&](JsonRpcClient& client) { return call(client, method, params); }));
}

std::optional<std::string> stored_token(JsonRpcClient& client) {
  return client.auth_token->get();
}

}  // namespace quorvane::commands

// The result records whose own keys are the page's objects; the records library writes only
// the records that other code sends.
namespace quorvane::records {
// Explicit instantiation emits these writers here. A new record type returned through as_record or
// list_to_value needs its own line unless it is instantiated elsewhere, or the program will not
// link.
template Json to_value<VerificationCodeResponse>(const VerificationCodeResponse&);
template Json to_value<VerificationEmailResponse>(const VerificationEmailResponse&);
template Json to_value<RegisterDeviceResponse>(const RegisterDeviceResponse&);
template Json to_value<TrackEventResponse>(const TrackEventResponse&);
template Json to_value<NodeInfoResponse>(const NodeInfoResponse&);
template Json list_to_value<NodeInfoResponse>(const std::vector<NodeInfoResponse>&);
template Json to_value<AppConfigResponse>(const AppConfigResponse&);
template Json to_value<CheckVersionResponse>(const CheckVersionResponse&);
template Json to_value<ValidateCouponResponse>(const ValidateCouponResponse&);
template Json to_value<CreatePaymentOrderResponse>(const CreatePaymentOrderResponse&);
template Json list_to_value<PaymentPlatform>(const std::vector<PaymentPlatform>&);
template Json to_value<CreatePaymentCheckoutResponse>(const CreatePaymentCheckoutResponse&);
template Json to_value<PaymentOrderStatusResponse>(const PaymentOrderStatusResponse&);
}  // namespace quorvane::records
