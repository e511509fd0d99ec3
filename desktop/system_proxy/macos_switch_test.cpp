// The macOS path's sequence of route/networksetup runs, against fake tools on PATH that log
// their command lines and answer with canned output.
#include "desktop/system_proxy/macos_switch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/testing/temp_dir.hpp"

namespace quorvane::system_proxy {
namespace {

namespace fs = std::filesystem;
const ProxyAddress kOurs{"127.0.0.1", 8581};
constexpr const char* kHardwarePorts =
    "\nHardware Port: Ethernet\nDevice: en0\nEthernet Address: a0:b1\n\n"
    "Hardware Port: Wi-Fi\nDevice: en1\nEthernet Address: a0:b2\n";
constexpr const char* kServices =
    "An asterisk (*) denotes that a network service is disabled.\n*Wi-Fi\nBluetooth PAN\n"
    "USB 10/100/1000 LAN\n";

// Each fake prints <dir>/<tool><first argument>.out (if any) and exits with the number in
// <dir>/<tool><first argument>.rc (0 without one); stderr from .err.
constexpr const char* kFake = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
d=$(dirname "$0"); t=$(basename "$0")
printf '%s' "$t" >> "$d/calls"; for a in "$@"; do printf ' [%s]' "$a" >> "$d/calls"; done; echo >> "$d/calls"
f="$d/$t$1"
[ -f "$f.out" ] && cat "$f.out"
[ -f "$f.err" ] && cat "$f.err" >&2
[ -f "$f.rc" ] && exit "$(cat "$f.rc")"
exit 0
)sh";

class MacosSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"route", "networksetup"}) {
      const auto path = dir_ / tool;
      std::ofstream(path) << kFake;
      ::chmod(path.c_str(), 0755);
    }
    answer("route", "get", "   route to: default\n    gateway: 192.168.1.1\n  interface: en1\n");
    answer("networksetup", "-listallhardwareports", kHardwarePorts);
    answer("networksetup", "-listallnetworkservices", kServices);
    answer("networksetup", "-getsocksfirewallproxy", "Enabled: No\nServer: \nPort: 0\n");
    SwitchTools tools;
    tools.print_line = [this](std::string_view line) { printed_.emplace_back(line); };
    manager_ = std::make_unique<MacosProxySwitch>(std::move(tools));
  }
  void answer(const std::string& tool, const std::string& first, const std::string& out,
              int rc = 0, const std::string& err = "") {
    std::ofstream(dir_ / (tool + first + ".out")) << out;
    std::ofstream(dir_ / (tool + first + ".rc")) << rc;
    std::ofstream(dir_ / (tool + first + ".err")) << err;
  }
  // The service the switch works on, as its status names it, or why there is none.
  std::string service() {
    printed_.clear();
    manager_->status();
    const std::string line = printed_.at(1);
    for (const std::string prefix : {"网络服务: ", "无法读取macOS代理设置: "}) {
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return line;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(dir_ / "calls");
    return lines;
  }

  testing_support::TempDir dir_{"qv-macos"};
  testing_support::ScopedEnv path_{"PATH", dir_.path().string()};
  std::vector<std::string> printed_;
  std::unique_ptr<MacosProxySwitch> manager_;
};

TEST_F(MacosSwitch, FindsTheServiceOfTheDefaultRoute) {
  EXPECT_EQ(service(), "Wi-Fi");
  EXPECT_EQ(calls(), (std::vector<std::string>{"route [get] [default]",
                                               "networksetup [-listallhardwareports]",
                                               "networksetup [-getsocksfirewallproxy] [Wi-Fi]"}));

  answer("route", "get", "", 1);  // no default route: the service list decides
  EXPECT_EQ(service(), "USB 10/100/1000 LAN");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "route [get] [default]", "networksetup [-listallnetworkservices]",
                         "networksetup [-getsocksfirewallproxy] [USB 10/100/1000 LAN]"}));

  answer("route", "get", "  interface: en7\n");
  EXPECT_EQ(service(), "无法找到接口 en7 对应的服务名");
  answer("networksetup", "-listallhardwareports", "", 1);
  EXPECT_EQ(service(), "获取硬件端口失败");

  answer("route", "get", "gateway: 10.0.0.1\n");
  answer("networksetup", "-listallnetworkservices", "header\n*Wi-Fi\n*Ethernet\n");
  EXPECT_EQ(service(), "未找到有效的网络服务");
  answer("networksetup", "-listallnetworkservices", "", 1);
  EXPECT_EQ(service(), "获取网络服务列表失败");

  fs::remove(dir_ / "route");
  EXPECT_EQ(service(), "获取默认路由失败: No such file or directory (os error 2)");
}

TEST_F(MacosSwitch, SwitchOnSavesTheSocksSettingThenWritesOurs) {
  answer("networksetup", "-getsocksfirewallproxy", "Enabled: Yes\nServer: 10.0.0.2\nPort: 1080\n");
  ASSERT_TRUE(manager_->switch_on(kOurs));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "route [get] [default]",
                         "networksetup [-listallhardwareports]",
                         "networksetup [-getsocksfirewallproxy] [Wi-Fi]",
                         "networksetup [-getsocksfirewallproxy] [Wi-Fi]",
                         "route [get] [default]",
                         "networksetup [-listallhardwareports]",
                         "networksetup [-setsocksfirewallproxy] [Wi-Fi] [127.0.0.1] [8581]",
                         "networksetup [-setsocksfirewallproxystate] [Wi-Fi] [on]",
                     }));
  EXPECT_EQ(printed_, std::vector<std::string>{"macOS系统代理已设置为: 127.0.0.1:8581"});

  // The user's server put back, and only that: the SOCKS state is not switched on again.
  ASSERT_TRUE(manager_->restore());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "route [get] [default]",
                         "networksetup [-listallhardwareports]",
                         "networksetup [-setsocksfirewallproxy] [Wi-Fi] [10.0.0.2] [1080]",
                     }));
  EXPECT_EQ(printed_.back(), "macOS系统代理已恢复到原始状态");
}

TEST_F(MacosSwitch, FailuresAndRestoresWithoutAnEnabledProxy) {
  answer("networksetup", "-setsocksfirewallproxy", "", 4, "denied");
  EXPECT_EQ(manager_->switch_on(kOurs).error(), "设置macOS SOCKS代理失败: denied");

  calls();
  ASSERT_TRUE(manager_->restore());  // saved as off: switched off
  EXPECT_EQ(calls().back(), "networksetup [-setsocksfirewallproxystate] [Wi-Fi] [off]");
  EXPECT_EQ(printed_.back(), "macOS系统代理已禁用");

  answer("networksetup", "-setsocksfirewallproxystate", "", 1, "no service");
  EXPECT_EQ(manager_->restore().error(), "禁用macOS代理失败: no service");
}

TEST_F(MacosSwitch, SavedServerWithoutOneColonRestoresNothing) {
  answer("networksetup", "-getsocksfirewallproxy", "Enabled: Yes\nServer: ::1\nPort: 1080\n");
  ASSERT_TRUE(manager_->switch_on(kOurs));
  calls();
  ASSERT_TRUE(manager_->restore());
  for (const auto& call : calls()) EXPECT_EQ(call.find("-setsocks"), std::string::npos) << call;
  EXPECT_EQ(printed_.back(), "macOS系统代理已恢复到原始状态");
}

// The verification reads the service's own SOCKS state: a restore that could not write the
// user's server back leaves ours switched on, and that is switched off.
TEST_F(MacosSwitch, VerificationSwitchesOffASocksProxyStillOn) {
  answer("networksetup", "-getsocksfirewallproxy", "Enabled: Yes\nServer: ::1\nPort: 1080\n");
  ASSERT_TRUE(manager_->switch_on(kOurs));
  calls();
  printed_.clear();
  ASSERT_TRUE(manager_->restore_and_verify());
  EXPECT_EQ(printed_, (std::vector<std::string>{"macOS系统代理已恢复到原始状态",
                                                "验证macOS代理是否已清理...",
                                                "警告: 代理仍然启用，尝试强制禁用...",
                                                "已强制禁用代理"}));
  EXPECT_EQ(calls().back(), "networksetup [-setsocksfirewallproxystate] [Wi-Fi] [off]");

  // The saved settings are forgotten: switched off by the restore, and found off.
  answer("networksetup", "-getsocksfirewallproxy", "Enabled: No\nServer: \nPort: 0\n");
  printed_.clear();
  ASSERT_TRUE(manager_->restore_and_verify());
  EXPECT_EQ(printed_, (std::vector<std::string>{"macOS系统代理已禁用", "验证macOS代理是否已清理...",
                                                "代理已正确禁用"}));
}

TEST_F(MacosSwitch, VerificationFailures) {
  answer("networksetup", "-getsocksfirewallproxy", "Enabled: Yes\nServer: 10.0.0.2\nPort: 1080\n");
  ASSERT_TRUE(manager_->switch_on(kOurs));

  // The restore fails: no verification, the saved settings stay for the caller's force_off (a
  // later restore still puts the user's server back).
  answer("networksetup", "-setsocksfirewallproxy", "", 1);
  printed_.clear();
  EXPECT_EQ(manager_->restore_and_verify().error(), "恢复macOS代理失败");
  EXPECT_TRUE(printed_.empty());
  answer("networksetup", "-setsocksfirewallproxy", "");
  calls();
  ASSERT_TRUE(manager_->restore());
  EXPECT_EQ(calls().back(), "networksetup [-setsocksfirewallproxy] [Wi-Fi] [10.0.0.2] [1080]");

  // The user's proxy was on (so the restore leaves the state alone) and the forcing fails: its
  // own error, the saved settings already forgotten, so the next restore only switches off.
  answer("networksetup", "-setsocksfirewallproxystate", "", 1, "denied");
  EXPECT_EQ(manager_->restore_and_verify().error(), "强制禁用代理失败");
  answer("networksetup", "-setsocksfirewallproxystate", "");
  calls();
  printed_.clear();
  ASSERT_TRUE(manager_->restore());
  EXPECT_EQ(calls().back(), "networksetup [-setsocksfirewallproxystate] [Wi-Fi] [off]");
  EXPECT_EQ(printed_, std::vector<std::string>{"macOS系统代理已禁用"});
}

TEST_F(MacosSwitch, LastResortAndStatus) {
  manager_->force_off();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "route [get] [default]",
                         "networksetup [-listallhardwareports]",
                         "networksetup [-setsocksfirewallproxystate] [Wi-Fi] [off]",
                     }));
  EXPECT_TRUE(printed_.empty());

  answer("networksetup", "-getsocksfirewallproxy", "Enabled: Yes\nServer: 10.0.0.2\nPort: 1080\n");
  EXPECT_EQ(manager_->status(), "代理启用: true\n代理服务器: 10.0.0.2:1080");
  EXPECT_EQ(printed_, (std::vector<std::string>{"=== 检查macOS代理状态 ===", "网络服务: Wi-Fi",
                                                "代理启用: true", "代理服务器: 10.0.0.2:1080",
                                                "========================"}));

  answer("networksetup", "-getsocksfirewallproxy", "", 1);
  printed_.clear();
  EXPECT_EQ(manager_->status(), "代理启用: false\n代理服务器: 未设置");
  EXPECT_EQ(printed_[1], "无法读取macOS代理设置: 查询macOS代理状态失败");

  fs::remove(dir_ / "route");
  calls();
  manager_->force_off();  // no service to name: nothing is switched
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quorvane::system_proxy
