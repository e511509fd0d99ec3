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

TEST(SpeedBodies, SingleAndBatchDiffer) {
  records::SpeedTestParams p;
  p.server_addr = "n:1";
  p.protocol = "WS";
  EXPECT_EQ(records::to_text(speed_test_body(p)),
            std::string(R"({"encrypt":true,"id":null,"protocol":"ws","server_addr":"n:1","test_url":")") +
                std::string(DEFAULT_TEST_URL) + R"(","timeout":10,"token":""})");
  records::SpeedBatchParams batch;
  batch.servers = {p};
  EXPECT_EQ(records::to_text(speed_batch_body(batch)),
            std::string(R"({"servers":[{"encrypt":true,"id":null,"protocol":"WS","server_addr":"n:1","test_url":")") +
                std::string(DEFAULT_TEST_URL) +
                R"(","token":null,"ws_ip":null,"ws_tls":null}],"timeout":4})");
  p.ws_ip = "1.1.1.1";
  p.ws_tls = false;
  p.test_url = "http://t/";
  p.timeout = 3;
  EXPECT_EQ(records::to_text(speed_test_body(p)),
            R"({"encrypt":true,"id":null,"protocol":"ws","server_addr":"n:1","test_url":"http://t/","timeout":3,"token":"","ws_ip":"1.1.1.1","ws_tls":false})");
}

TEST(SpeedCommands, RefusalIsAValueAndTransportFailureAnError) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/speed/fastest",
                {200, R"({"success":false,"message":"No speed test results available"})"}},
               {"/api/v1/speed/batch", {200, "oops"}}});
  Supervisor m(fast_options(api.port()));
  auto fastest = speed::fastest(m, nullptr);
  ASSERT_TRUE(fastest);
  EXPECT_EQ((*fastest)["message"], "No speed test results available");
  records::SpeedBatchParams batch;
  batch.timeout = std::numeric_limits<std::uint64_t>::max();  // saturates, no overflow
  testing::internal::CaptureStdout();
  auto failed = speed::batch(m, nullptr, batch);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr(R"({"code":"SPEED_BATCH_FAILED","message":"response parse failed: )"));
  EXPECT_THAT(log, HasSubstr("批量测速错误: "));
}

}  // namespace
}  // namespace quorvane::commands
