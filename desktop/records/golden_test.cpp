// One realistic instance of every record, kept as JSON files: a wrong key, order or presence in
// any declaration changes what is read or written and shows here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "desktop/records/engine.hpp"
#include "desktop/records/records.hpp"

namespace quorvane::records {

// Every record that is read, once: for the typed test and the readers' declarations.
#define QV_READ_RECORDS(X)                                                                     \
  X(LoginParams) X(RegisterParams) X(EmailVerifyParams) X(BindEmailParams)                     \
  X(GuestRegisterParams) X(CheckVersionParams) X(RegisterDeviceParamsInput)                    \
  X(TrackEventParamsInput) X(ValidateCouponParams) X(CreatePaymentOrderParams)                 \
  X(CreatePaymentCheckoutParams) X(GetUserPaymentOrdersParams) X(GetMyFeedbacksParams)         \
  X(GetMyInvitationsParams) X(SubmitFeedbackParams) X(BindSalesChannelParams)                  \
  X(VpnConnectParams) X(SpeedTestParams) X(SpeedBatchParams) X(EncryptedHttpPostParams)        \
  X(EncryptedHttpGetParams) X(SetServerParams) X(UserInfo) X(LoginResponse)                    \
  X(RegisterResponse) X(GuestRegisterResponse) X(BindEmailResponse) X(UserBasicInfoResponse)   \
  X(VerificationCodeResponse) X(VerificationEmailResponse) X(CheckVersionResponse)             \
  X(AppConfig) X(AppConfigResponse) X(RegisterDeviceResponse) X(TrackEventResponse)            \
  X(NodeInfoResponse) X(PackageItem) X(ValidateCouponResponse) X(CreatePaymentOrderResponse)   \
  X(PaymentPlatform) X(CreatePaymentCheckoutResponse) X(PaymentOrderStatusResponse)            \
  X(JsonRpcResponse) X(JsonRpcError) X(ZarvexApiResponse) X(ZarvexStatusData) X(DoHResponse)   \
  X(DoHAnswer) X(DomainItem) X(HealthCheckResponse) X(NodeExtraConfig)

// The engine's readers and writers are records.cpp's: only the writers of records that are
// otherwise only read (to compare what was read) are instantiated here, not the engine again.
#define QV_READERS_ELSEWHERE(T)                          \
  extern template Result<T> from_value<T>(const Json&); \
  extern template Result<T> from_text<T>(std::string_view);
// Expands to two extern declarations per listed record. A record added to the list without its
// readers being instantiated in another source file therefore fails at link time, not here.
QV_READ_RECORDS(QV_READERS_ELSEWHERE)
#define QV_WRITER_ELSEWHERE(T)                    \
  extern template Json to_value<T>(const T&); \
  extern template Json list_to_value<T>(const std::vector<T>&);
QV_WRITER_ELSEWHERE(SpeedTestServer)
QV_WRITER_ELSEWHERE(SpeedTestResult)
QV_WRITER_ELSEWHERE(FastestResult)
QV_WRITER_ELSEWHERE(DomainSpeedTestResponse)
QV_WRITER_ELSEWHERE(EncryptedHttpResponse)

namespace {

// Fixtures go through the same parse that is under test. A missing file leaves the text empty,
// which parse rejects, so it is reported like a malformed one. ADD_FAILURE is used because the
// ASSERT macros need a function returning void; the test is marked failed and the caller gets a
// null Json.
Json load_fixture(std::string_view name) {
  std::ifstream file(std::string(QV_RECORDS_TESTDATA) + "/" + std::string(name) + ".json");
  std::stringstream text;
  text << file.rdbuf();
  auto doc = parse(text.str());
  if (!doc) ADD_FAILURE() << name << ": " << doc.error();
  return doc ? *doc : Json();
}

template <class T>
class ReadRecordGolden : public ::testing::Test {};

// The record list has no separators, so each entry is expanded to a comma and its name. The list
// then starts with a comma, which the leading void makes valid: <void, LoginParams,
// RegisterParams, ...>. TypesAfterFirst drops the void again, leaving the plain type list that
// gtest wants.
#define QV_AFTER_COMMA(T) , T
template <class Skip, class... T>
using TypesAfterFirst = ::testing::Types<T...>;
using ReadRecords = TypesAfterFirst<void QV_READ_RECORDS(QV_AFTER_COMMA)>;

// gtest asks this for the suffix of each typed test and passes an index, unused here. The schema
// name is also the name of the fixture file, so a failing test points to its JSON.
struct RecordName {
  template <class T>
  static std::string GetName(int) {
    return std::string(Schema<T>::name);
  }
};
TYPED_TEST_SUITE(ReadRecordGolden, ReadRecords, RecordName);

// Read-only records are written back with the engine's writer only to compare them.
template <class T>
void expect_reads_as(const Json& input, const Json& expected) {
  // The helper runs several times per record from the same lines; the trace tells which input
  // failed. A failed ASSERT below leaves only this helper, so the test still goes on to its other
  // forms.
  SCOPED_TRACE(to_text(input));
  auto from_value_form = from_value<T>(input);
  ASSERT_TRUE(from_value_form) << from_value_form.error();
  EXPECT_EQ(detail::Codec<T>::write(*from_value_form), expected);

  // Indented text makes the text reader pass over line breaks and spaces between tokens, which
  // compact text would not exercise.
  auto from_text_form = from_text<T>(input.dump(2));
  ASSERT_TRUE(from_text_form) << from_text_form.error();
  EXPECT_EQ(detail::Codec<T>::write(*from_text_form), expected);
}

// The `full` object has to come back unchanged, so its fixture must hold the record exactly as the
// writer gives it. The `array` form has to read as that same record. `sparse` is checked only
// where the fixture has it, against a separate `sparse_written`, since the written form may differ
// from what was read.
TYPED_TEST(ReadRecordGolden, ObjectArrayAndSparseForms) {
  const Json doc = load_fixture(Schema<TypeParam>::name);
  expect_reads_as<TypeParam>(doc["full"], doc["full"]);
  expect_reads_as<TypeParam>(doc["array"], doc["full"]);
  if (doc.contains("sparse")) expect_reads_as<TypeParam>(doc["sparse"], doc["sparse_written"]);
}

// The braces fill the members in declaration order, so reordering the struct changes what this
// test writes. The sparse server sets two members and leaves the rest at their defaults.
TEST(WrittenRecordGolden, SpeedTestServer) {
  const Json doc = load_fixture("SpeedTestServer");
  SpeedTestServer full{
      "g-7", "hk1.example.net:443", "tok-9f3a", true,
      "ws",  "104.16.1.2",          false,      "https://www.gstatic.com/generate_204"};
  SpeedTestServer sparse;
  sparse.server_addr = "hk1.example.net:443";
  sparse.test_url = "https://www.gstatic.com/generate_204";
  EXPECT_EQ(to_value(full), doc["full"]);
  EXPECT_EQ(to_value(sparse), doc["sparse"]);
  EXPECT_EQ(list_to_value(std::vector{full, sparse}), Json::array({doc["full"], doc["sparse"]}));
}

// The same three values are compared alone and nested in the response. A change to one of them
// therefore has to be made in its own fixture and in DomainSpeedTestResponse as well.
TEST(WrittenRecordGolden, DiscoveryResults) {
  const SpeedTestResult failed{"https://api.example.com", "203.0.113.9", 5003, false,
                               "health check timed out"};
  const SpeedTestResult healthy{"https://api.example.com", "203.0.113.10", 87, true, {}};
  const FastestResult fastest{"https://api.example.com", "203.0.113.10"};

  const Json result = load_fixture("SpeedTestResult");
  EXPECT_EQ(to_value(failed), result["full"]);
  EXPECT_EQ(to_value(healthy), result["sparse"]);
  EXPECT_EQ(to_value(fastest), load_fixture("FastestResult")["full"]);

  const Json response = load_fixture("DomainSpeedTestResponse");
  EXPECT_EQ(to_value(DomainSpeedTestResponse{{failed, healthy}, fastest}), response["full"]);
  EXPECT_EQ(to_value(DomainSpeedTestResponse{}), response["sparse"]);
}

TEST(WrittenRecordGolden, EncryptedHttpResponse) {
  const Json doc = load_fixture("EncryptedHttpResponse");
  EXPECT_EQ(to_value(EncryptedHttpResponse{502, "", "not-base64!", "Failed to decrypt response"}),
            doc["full"]);
  EXPECT_EQ(to_value(EncryptedHttpResponse{204, "", "", {}}), doc["sparse"]);
}

TEST(WrittenRecordGolden, JsonRpcRequest) {
  JsonRpcRequest request;
  request.method = "tolvanet.check_version";
  // Json turns a list of pairs that each start with a string into an object, so params gets two
  // members and not an array of arrays.
  request.params = {{"platform", "windows"}, {"current_version", "1.4.2"}};
  request.id = "3f1c2b9e-8a4d-4c1e-9b7a-2d5e6f708192";
  // Compared as text, not as Json, so member order and spacing count too. jsonrpc is not set above
  // and shows its default.
  EXPECT_EQ(write_request(request), load_fixture("JsonRpcRequest")["text"].get<std::string>());
}

}  // namespace
}  // namespace quorvane::records
