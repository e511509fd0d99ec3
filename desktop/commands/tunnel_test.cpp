// The tunnel commands' paths that the end-to-end tests cannot force: refusals of the core and
// proxy switches that fail.
#include "desktop/commands/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "desktop/platform/registry_store.hpp"
#include "desktop/testing/fake_core_api.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::commands {
namespace {

using namespace testing_support;
using core_supervisor::Supervisor;
using records::Json;
using ::testing::HasSubstr;

// A proxy switch whose tools are missing, printing into `lines`, on a registry file of the
// test's own.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    system_proxy::ProxyToolSettings s;
    s.windows_tools_dir = (dir_ / "no-tools").string();
    s.print_line = [this](std::string_view line) { lines_.emplace_back(line); };
    s.refresh_pause = std::chrono::milliseconds(0);
    proxies_ = std::make_unique<system_proxy::ProxySwitch>(std::move(s));
  }
  TempDir dir_{"qv-vpn-cmd"};
  ScopedEnv registry_{"QV_REGISTRY_FILE", (dir_ / "registry").string()};
  std::vector<std::string> lines_;
  std::unique_ptr<system_proxy::ProxySwitch> proxies_;
};

records::VpnConnectParams params(std::string mode) {
  records::VpnConnectParams p;
  p.domain = "127.0.0.1";
  p.port = "1";
  p.group_name = "g";
  p.agent_protocol = "tcp";
  p.user_token = "t";
  p.smart_mode = std::move(mode);
  return p;
}

TEST_F(Commands, ConnectRefusals) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/status", {200, R"({"success":true,"data":{"running":true}})"}}});
  Supervisor m(fast_options(api.port()));
  for (const char* mode : {"Smart1", "smart3", ""}) {
    auto r = tunnel::connect(m, *proxies_, nullptr, params(mode), {});
    EXPECT_EQ(r.error(), "无效的智能模式");
  }
  EXPECT_TRUE(api.requests().empty());
  auto busy = tunnel::connect(m, *proxies_, nullptr, params("smart1"), {});
  EXPECT_EQ(busy.error(), R"({"code":"ALREADY_CONNECTED","message":"already connected"})");
  // Not restarted: only the health and status requests reached the core.
  EXPECT_EQ(api.requests(),
            (std::vector<std::string>{"GET /api/v1/health", "GET /api/v1/client/status"}));
}

TEST_F(Commands, StatusReportsBothValuesAsTheyAre) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/status", {200, R"({"success":true,"data":{"running":false}})"}}});
  Supervisor m(fast_options(api.port()));
  m.set_connection_id("last-id");
  EXPECT_EQ(records::to_text(tunnel::status(m)),
            R"({"connected":false,"connection_id":"last-id"})");
  Supervisor gone(fast_options(free_port()));
  EXPECT_EQ(records::to_text(tunnel::status(gone)), R"({"connected":false,"connection_id":null})");
}

TEST_F(Commands, FailedStopLeavesTheProxyAlone) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/stop", {500, R"({"success":false,"message":"Failed to stop Zarvex client: x"})"}}});
  Supervisor m(fast_options(api.port()));
  m.set_connection_id("id");
  testing::internal::CaptureStdout();
  auto r = tunnel::disconnect(m, *proxies_);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.error(),
            R"({"code":"VPN_STOP_FAILED","message":"Failed to stop Zarvex client: x"})");
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(m.current_connection_id(), "id");
}

TEST_F(Commands, DisconnectWithBrokenToolsStillSucceeds) {
  Supervisor m(fast_options(free_port()));  // no core: the stop counts as done
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = tunnel::disconnect(m, *proxies_);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(records::to_text(*r), R"({"message":"已断开连接","success":true})");
  EXPECT_THAT(err, HasSubstr("恢复系统代理失败: "));
  EXPECT_THAT(err, HasSubstr("强制清理代理设置失败: "));
  EXPECT_THAT(out, HasSubstr("尝试强制清理代理设置...\n执行强制代理清理验证...\n"));
  EXPECT_THAT(out, HasSubstr("使用最后手段清理代理...\n已执行最后手段代理清理\n"));
  EXPECT_THAT(out, HasSubstr("VPN断开完成\n"));
}

TEST_F(Commands, WindowCloseGoesOnAfterAFailedStopAndFailedRestore) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/status", {200, R"({"success":true,"data":{"running":true}})"}},
               {"/api/v1/client/stop", {200, R"({"success":false,"message":"stuck"})"}}});
  Supervisor m(fast_options(api.port()));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  tunnel::clean_up_on_window_close(m, *proxies_);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("Executing VPN cleanup on window close...\n"
                             "VPN is connected, disconnecting...\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("VPN disconnected successfully")));
  EXPECT_THAT(err, HasSubstr("Failed to cleanup proxy settings: "));
  EXPECT_THAT(out, HasSubstr("Attempting Windows-specific proxy cleanup...\n"
                             "Windows proxy cleanup attempted\n"
                             "Window close cleanup completed\n"
                             "VPN cleanup completed successfully\n"));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Json done = tunnel::clean_up_on_exit(m, *proxies_);
  const std::string exit_out = testing::internal::GetCapturedStdout();
  const std::string exit_err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(records::to_text(done), R"({"message":"清理完成","success":true})");
  EXPECT_THAT(exit_err, HasSubstr("清理VPN连接失败: "));
  EXPECT_THAT(exit_err, HasSubstr("清理代理设置失败: "));
  EXPECT_THAT(exit_out, HasSubstr("尝试强制禁用Windows代理...\n已尝试强制清理Windows代理设置\n"));
}

TEST_F(Commands, CheckProxyStatusAnswersWithStatusOnly) {
  // The process's own switch, with the build's stand-in tools on this test's registry file.
  auto store = platform::RegistryStore::load(platform::registry_file_path());
  ASSERT_TRUE(store);
  store->put({std::string(system_proxy::INTERNET_SETTINGS_KEY), "ProxyEnable", "REG_DWORD", "0"});
  ASSERT_TRUE(store->save(platform::registry_file_path()));
  testing::internal::CaptureStdout();
  const Json answer = check_proxy_status();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, (Json{{"status", "代理启用: false\n代理服务器: 未设置"}}));
}

}  // namespace
}  // namespace quorvane::commands
