// Every reader and writer is instantiated here once, so that users of records.hpp compile
// none of the engine's templates.
#include "desktop/records/records.hpp"

#include "desktop/records/engine.hpp"

namespace quorvane::records {

// Explicit instantiations of the four ways to read a record: one or a list, from a value or from
// text. The header only declares these templates, so reading a type that is not listed below
// compiles in its user and then fails to link.
#define QV_READER(T)                                               \
  template Result<T> from_value<T>(const Json&);                   \
  template Result<T> from_text<T>(std::string_view);               \
  template Result<std::vector<T>> list_from_value<T>(const Json&); \
  template Result<std::vector<T>> list_from_text<T>(std::string_view);

// The same for writing. Text output needs no entry, because to_text works on the finished value.
#define QV_WRITER(T)                   \
  template Json to_value<T>(const T&); \
  template Json list_to_value<T>(const std::vector<T>&);

// Name each type once per list, since a second explicit instantiation is an error. UserInfo is
// both read and written and so stands in both lists.
QV_READER(LoginParams)
QV_READER(RegisterParams)
QV_READER(EmailVerifyParams)
QV_READER(BindEmailParams)
QV_READER(GuestRegisterParams)
QV_READER(CheckVersionParams)
QV_READER(RegisterDeviceParamsInput)
QV_READER(TrackEventParamsInput)
QV_READER(ValidateCouponParams)
QV_READER(CreatePaymentOrderParams)
QV_READER(CreatePaymentCheckoutParams)
QV_READER(GetUserPaymentOrdersParams)
QV_READER(GetMyFeedbacksParams)
QV_READER(GetMyInvitationsParams)
QV_READER(SubmitFeedbackParams)
QV_READER(BindSalesChannelParams)
QV_READER(VpnConnectParams)
QV_READER(SpeedTestParams)
QV_READER(SpeedBatchParams)
QV_READER(EncryptedHttpPostParams)
QV_READER(EncryptedHttpGetParams)
QV_READER(SetServerParams)

QV_READER(UserInfo)
QV_READER(LoginResponse)
QV_READER(RegisterResponse)
QV_READER(GuestRegisterResponse)
QV_READER(BindEmailResponse)
QV_READER(UserBasicInfoResponse)
QV_READER(VerificationCodeResponse)
QV_READER(VerificationEmailResponse)
QV_READER(CheckVersionResponse)
QV_READER(AppConfig)
QV_READER(AppConfigResponse)
QV_READER(RegisterDeviceResponse)
QV_READER(TrackEventResponse)
QV_READER(NodeInfoResponse)
QV_READER(PackageItem)
QV_READER(ValidateCouponResponse)
QV_READER(CreatePaymentOrderResponse)
QV_READER(PaymentPlatform)
QV_READER(CreatePaymentCheckoutResponse)
QV_READER(PaymentOrderStatusResponse)

QV_READER(JsonRpcResponse)
QV_READER(JsonRpcError)
QV_READER(ZarvexApiResponse)
QV_READER(ZarvexStatusData)
QV_READER(DoHResponse)
QV_READER(DoHAnswer)
QV_READER(DomainItem)
QV_READER(HealthCheckResponse)
QV_READER(NodeExtraConfig)

QV_WRITER(UserInfo)
QV_WRITER(SpeedTestServer)
QV_WRITER(SpeedTestResult)
QV_WRITER(FastestResult)
QV_WRITER(DomainSpeedTestResponse)
QV_WRITER(EncryptedHttpResponse)

#undef QV_READER
#undef QV_WRITER

std::string write_request(const JsonRpcRequest& request) {
  // Going through to_value would sort the keys and put id first, so the codec writes the text
  // directly.
  return detail::Codec<JsonRpcRequest>::write_in_order(request);
}

// Walks the schema's rows, so a field added to that table appears here by itself. Each field must
// be an optional whose value quote_debug accepts.
std::string to_debug_text(const NodeExtraConfig& extra) {
  std::string text = "NodeExtraConfig { ";
  std::apply(
      [&](const auto&... field) {
        // Shared by all calls of append, so only the first field goes without a comma. The fold
        // below runs from left to right, which keeps the fields in table order.
        bool first = true;
        auto append = [&](const auto& f) {
          const auto& value = extra.*f.member;
          text += first ? "" : ", ";
          text += f.key;
          text += ": ";
          // Tests whether a value is present and not whether it is empty, so an empty string still
          // prints as Some.
          text += value ? "Some(" + detail::quote_debug(*value) + ")" : "None";
          first = false;
        };
        (append(field), ...);
      },
      Schema<NodeExtraConfig>::fields);
  return text + " }";
}

}  // namespace quorvane::records
