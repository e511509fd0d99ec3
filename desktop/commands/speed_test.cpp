// The speed-test commands against the core's control API as a table of canned replies.
#include "desktop/commands/speed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "desktop/testing/fake_core_api.hpp"

namespace quorvane::commands {
namespace {

using ::testing::HasSubstr;

using namespace testing_support;
using core_supervisor::Supervisor;

// Puts the same parameters through both builders to pin down where they differ: "WS" is lowered
// only in the single body, the unset token is "" there and null in the batch, and the default
// timeouts are 10 and 4.
TEST(SpeedBodies, SingleAndBatchDiffer) {
  records::SpeedTestParams p;
  p.server_addr = "n:1";
  p.protocol = "WS";
  EXPECT_EQ(records::to_text(speed_test_body(p)),
            std::string(R"({"encrypt":true,"id":null,"protocol":"ws","server_addr":"n:1","test_url":")") +
                std::string(DEFAULT_TEST_URL) + R"(","timeout":10,"token":""})");
  records::SpeedBatchParams batch;
  // The batch holds a copy of p, so the fields set further down do not reach it.
  batch.servers = {p};
  EXPECT_EQ(records::to_text(speed_batch_body(batch)),
            std::string(R"({"servers":[{"encrypt":true,"id":null,"protocol":"WS","server_addr":"n:1","test_url":")") +
                std::string(DEFAULT_TEST_URL) +
                R"(","token":null,"ws_ip":null,"ws_tls":null}],"timeout":4})");
  p.ws_ip = "1.1.1.1";
  // False on purpose: the key must appear because a value is set, not because it is true.
  p.ws_tls = false;
  p.test_url = "http://t/";
  p.timeout = 3;
  EXPECT_EQ(records::to_text(speed_test_body(p)),
            R"({"encrypt":true,"id":null,"protocol":"ws","server_addr":"n:1","test_url":"http://t/","timeout":3,"token":"","ws_ip":"1.1.1.1","ws_tls":false})");
}

TEST(SpeedWaits, ThePagesSecondsOrTheCommandsOwn) {
  using std::chrono::seconds;
  // Far above what seconds can hold, so it must be clamped before any conversion to the signed
  // count.
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::optional<std::uint64_t> timeout;
    seconds single, batch;
  } rows[] = {
      {std::nullopt, seconds(4), seconds(14)},
      {0, seconds(0), seconds(10)},  // no limit for a single test
      {10, seconds(10), seconds(20)},
      {kMost, seconds::max(), seconds::max()},  // saturates, no overflow
      {static_cast<std::uint64_t>(seconds::max().count()) - 5, seconds::max() - seconds(5),
       seconds::max()},
  };
  // The last row separates the two waits: max - 5 still fits a single test, but the batch's extra
  // 10 s does not, so only the batch saturates.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timeout ? std::to_string(*row.timeout) : "none");
    records::SpeedTestParams single;
    single.timeout = row.timeout;
    records::SpeedBatchParams batch;
    batch.timeout = row.timeout;
    EXPECT_EQ(speed_test_wait(single), row.single);
    EXPECT_EQ(speed_batch_wait(batch), row.batch);
  }
}

// The canned health reply lets ensure_core_api pass. A 200 with "success":false must come back as
// a value, while a 200 whose body is not JSON must become an error carrying the batch's code.
TEST(SpeedCommands, RefusalIsAValueAndTransportFailureAnError) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/speed/fastest",
                {200, R"({"success":false,"message":"No speed test results available"})"}},
               {"/api/v1/speed/batch", {200, "oops"}}});
  Supervisor m(fast_options(api.port()));
  auto fastest = speed::fastest(m, nullptr);
  // Asserted, not expected, because the next line dereferences the result.
  ASSERT_TRUE(fastest);
  EXPECT_EQ((*fastest)["message"], "No speed test results available");
  records::SpeedBatchParams batch;
  batch.timeout = std::numeric_limits<std::uint64_t>::max();  // saturates, no overflow
  testing::internal::CaptureStdout();
  auto failed = speed::batch(m, nullptr, batch);
  // Capturing ends before the assertions, so that one which leaves the test early does not leave
  // stdout captured.
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  // The expected text stops before the parser's own message, whose wording is not this test's
  // concern.
  EXPECT_THAT(failed.error(), HasSubstr(R"({"code":"SPEED_BATCH_FAILED","message":"response parse failed: )"));
  EXPECT_THAT(log, HasSubstr("批量测速错误: "));
}

}  // namespace
}  // namespace quorvane::commands
