// The macOS path's sequence of route/networksetup runs, against fake tools on PATH that log
// their command lines and answer with canned output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/system_proxy/proxy_switch.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::system_proxy {
namespace {

namespace fs = std::filesystem;
// The wanted en1 is in the second block, so a lookup that took the first port name would give
// Ethernet and fail the tests.
constexpr const char* kHardwarePorts =
    "\nHardware Port: Ethernet\nDevice: en0\nEthernet Address: a0:b1\n\n"
    "Hardware Port: Wi-Fi\nDevice: en1\nEthernet Address: a0:b2\n";
// The expected pick is the last line: the heading, the starred Wi-Fi and Bluetooth PAN must all be
// passed over. Its spaces and slashes check that a name is kept whole.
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

// Each test starts with a default route through en1 and the SOCKS proxy off, then overrides single
// answers. PATH holds only the temporary directory, so a tool whose fake is removed cannot be
// found elsewhere. dir_ is declared before path_, which is built from it, and printed_ before
// manager_, whose print callback writes to it.
class MacosProxyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"route", "networksetup"}) {
      const auto path = dir_ / tool;
      // The temporary stream closes at the end of this statement, so the script is complete before
      // anything runs it.
      std::ofstream(path) << kFake;
      ::chmod(path.c_str(), 0755);
    }
    answer("route", "get", "   route to: default\n    gateway: 192.168.1.1\n  interface: en1\n");
    answer("networksetup", "-listallhardwareports", kHardwarePorts);
    answer("networksetup", "-listallnetworkservices", kServices);
    answer("networksetup", "-getsocksfirewallproxy", "Enabled: No\nServer: \nPort: 0\n");
    ProxyToolSettings s;
    s.print_line = [this](std::string_view line) { printed_.emplace_back(line); };
    manager_ = std::make_unique<ProxySwitch>(std::move(s));
  }
  // Answers are keyed by tool and first argument alone: ("route", "get") writes routeget.out,
  // routeget.rc and routeget.err, the names the fake builds from $t$1. The service name plays no
  // part. A later answer replaces all three files, and it stays in force until the next one.
  void answer(const std::string& tool, const std::string& first, const std::string& out,
              int rc = 0, const std::string& err = "") {
    std::ofstream(dir_ / (tool + first + ".out")) << out;
    std::ofstream(dir_ / (tool + first + ".rc")) << rc;
    std::ofstream(dir_ / (tool + first + ".err")) << err;
  }
  // Reading empties the log, so each call returns only the runs since the previous one. With no
  // run in between there is no file, and the result is an empty vector.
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
  std::unique_ptr<ProxySwitch> manager_;
};

// The answers build on each other: each step keeps whatever the earlier ones set and changes only
// what it names.
TEST_F(MacosProxyPath, FindsTheServiceOfTheDefaultRoute) {
  EXPECT_EQ(manager_->find_macos_network_service().value(), "Wi-Fi");
  EXPECT_EQ(calls(), (std::vector<std::string>{"route [get] [default]",
                                               "networksetup [-listallhardwareports]"}));

  answer("route", "get", "", 1);  // no default route: the service list decides
  EXPECT_EQ(manager_->find_macos_network_service().value(), "USB 10/100/1000 LAN");
  EXPECT_EQ(calls(), (std::vector<std::string>{"route [get] [default]",
                                               "networksetup [-listallnetworkservices]"}));

  // The route names an interface that no hardware port has. That is an error of its own; the
  // service list is not tried, although it would still offer the USB service.
  answer("route", "get", "  interface: en7\n");
  EXPECT_EQ(manager_->find_macos_network_service().error(), "无法找到接口 en7 对应的服务名");
  // The route still names en7, so the port listing is needed and its failure is what gets
  // reported.
  answer("networksetup", "-listallhardwareports", "", 1);
  EXPECT_EQ(manager_->find_macos_network_service().error(), "获取硬件端口失败");

  // Here route succeeds but prints no interface line, which leads to the service list just as a
  // failing route does. Both services are starred, so none is left to choose.
  answer("route", "get", "gateway: 10.0.0.1\n");
  answer("networksetup", "-listallnetworkservices", "header\n*Wi-Fi\n*Ethernet\n");
  EXPECT_EQ(manager_->find_macos_network_service().error(), "未找到有效的网络服务");
  answer("networksetup", "-listallnetworkservices", "", 1);
  EXPECT_EQ(manager_->find_macos_network_service().error(), "获取网络服务列表失败");

  // A route that cannot be started is an error, unlike one that runs and exits with 1, which falls
  // back to the service list.
  fs::remove(dir_ / "route");
  EXPECT_EQ(manager_->find_macos_network_service().error(),
            "获取默认路由失败: No such file or directory (os error 2)");
}

TEST_F(MacosProxyPath, SwitchOnSavesTheSocksSettingThenWritesOurs) {
  answer("networksetup", "-getsocksfirewallproxy", "Enabled: Yes\nServer: 10.0.0.2\nPort: 1080\n");
  ASSERT_TRUE(manager_->set_macos_system_proxy("127.0.0.1", 8581));
  EXPECT_EQ(manager_->saved_settings(), (SavedProxySettings{"10.0.0.2:1080", std::nullopt, true}));
  // Both reads of the SOCKS setting come before the first write; a read after it would save our
  // own address as the user's. The service is looked up once for saving and again for writing, and
  // the server is written before the state is switched on.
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

  // Put back: the server only; the SOCKS state is not switched on again.
  ASSERT_TRUE(manager_->restore_macos_system_proxy());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "route [get] [default]",
                         "networksetup [-listallhardwareports]",
                         "networksetup [-setsocksfirewallproxy] [Wi-Fi] [10.0.0.2] [1080]",
                     }));
  EXPECT_EQ(printed_.back(), "macOS系统代理已恢复到原始状态");
}

TEST_F(MacosProxyPath, FailuresAndRestoresWithoutAnEnabledProxy) {
  // The exit code 4 makes the switch-on fail, and the tool's stderr text ends up in the error.
  answer("networksetup", "-setsocksfirewallproxy", "", 4, "denied");
  EXPECT_EQ(manager_->set_macos_system_proxy("127.0.0.1", 8581).error(),
            "设置macOS SOCKS代理失败: denied");
  // The copy is taken before the write is tried, so it exists even though the switch-on failed.
  // The proxy read as off, hence no server.
  EXPECT_EQ(manager_->saved_settings(), (SavedProxySettings{std::nullopt, std::nullopt, false}));

  calls();
  ASSERT_TRUE(manager_->restore_macos_system_proxy());  // saved, not enabled: switched off
  EXPECT_EQ(calls().back(), "networksetup [-setsocksfirewallproxystate] [Wi-Fi] [off]");
  EXPECT_EQ(printed_.back(), "macOS系统代理已禁用");

  // Only the state command fails now; its stderr is again carried into the error.
  answer("networksetup", "-setsocksfirewallproxystate", "", 1, "no service");
  EXPECT_EQ(manager_->disable_macos_proxy().error(), "禁用macOS代理失败: no service");
}

TEST_F(MacosProxyPath, SavedServerWithoutOneColonRestoresNothing) {
  // Joined with the port, this address becomes "::1:1080", which has three colons and so no single
  // place to split host from port.
  answer("networksetup", "-getsocksfirewallproxy", "Enabled: Yes\nServer: ::1\nPort: 1080\n");
  ASSERT_TRUE(manager_->set_macos_system_proxy("127.0.0.1", 8581));
  EXPECT_EQ(manager_->saved_settings()->proxy_server, "::1:1080");
  calls();
  ASSERT_TRUE(manager_->restore_macos_system_proxy());
  // "-setsocks" is the start of both the server and the state command, so this rules out either
  // write. The restore still counts as a success.
  for (const auto& call : calls()) EXPECT_EQ(call.find("-setsocks"), std::string::npos) << call;
  EXPECT_EQ(printed_.back(), "macOS系统代理已恢复到原始状态");
}

}  // namespace
}  // namespace quorvane::system_proxy
