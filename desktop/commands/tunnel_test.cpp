// The tunnel commands' paths that the end-to-end tests cannot force: refusals of the core,
// proxy switches that fail, the order of commands asked at once, and the watchdog against a
// stand-in core that ends or hangs.
#include "desktop/commands/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/platform/registry_store.hpp"
#include "desktop/system_proxy/windows_switch.hpp"
#include "desktop/testing/fake_core_api.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::commands {
namespace {

using namespace testing_support;
using core_supervisor::CoreOptions;
using core_supervisor::Supervisor;
using records::Json;
using ::testing::HasSubstr;

// A proxy switch whose tools are missing, printing into `lines`, on a registry file of the
// test's own.
class Commands : public ::testing::Test {
 protected:
  // Both the missing tools directory and the registry file lie in the test's own temporary
  // directory, so neither the machine's real tools nor its real proxy settings take part.
  void SetUp() override {
    system_proxy::ProxyToolSettings s;
    s.branch = system_proxy::ProxyBranch::windows;
    // Nothing creates this directory, so every attempt to start a tool in it fails. That is where
    // the "No such file or directory (os error 2)" in the disconnect test comes from.
    s.windows_tools_dir = (dir_ / "no-tools").string();
    // The printer writes through this fixture, so the switch must not outlive it. Tests read
    // `lines_` to learn whether the switch was used.
    s.print_line = [this](std::string_view line) { lines_.emplace_back(line); };
    s.refresh_pause = std::chrono::milliseconds(0);
    proxies_ = std::make_unique<system_proxy::ProxySwitch>(std::move(s));
  }
  // Members are built in the order written: registry_ makes its path from dir_, so dir_ has to
  // come first. It is also destroyed last, after everything that may use files in it.
  TempDir dir_{"qv-vpn-cmd"};
  ScopedEnv registry_{"QV_REGISTRY_FILE", (dir_ / "registry").string()};
  std::vector<std::string> lines_;
  // Declared after lines_, so it is destroyed before the vector its printer appends to.
  std::unique_ptr<system_proxy::ProxySwitch> proxies_;
};

// A connect request in which the tests vary only the smart mode; "smart1" is the value they use
// when the mode itself must be accepted.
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

// Covers two refusals in the order connect makes them: a bad mode is turned down before the core
// is asked anything, and a running tunnel of ours only after the core has confirmed it.
TEST_F(Commands, ConnectRefusals) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/status", {200, R"({"success":true,"data":{"running":true}})"}}});
  Supervisor m(fast_options(api.port()));
  tunnel::Tunnel t(m, *proxies_);
  // The mode is matched exactly: "Smart1" differs from an accepted mode only in its capital,
  // "smart3" is not a known mode, and an empty text does not fall back to a default.
  for (const char* mode : {"Smart1", "smart3", ""}) {
    auto r = t.connect(nullptr, params(mode));
    EXPECT_EQ(r.error(), "无效的智能模式");
  }
  // An empty list shows that the mode is checked first, so a bad request costs no health check and
  // cannot disturb a running core.
  EXPECT_TRUE(api.requests().empty());
  // The core has reported a running client all along; holding an id as well is what makes that
  // tunnel ours and so leads to ALREADY_CONNECTED.
  m.set_connection_id("ours");
  auto busy = t.connect(nullptr, params("smart1"));
  EXPECT_EQ(busy.error(), R"({"code":"ALREADY_CONNECTED","message":"already connected"})");
  // Not restarted: only the health and status requests reached the core.
  EXPECT_EQ(api.requests(),
            (std::vector<std::string>{"GET /api/v1/health", "GET /api/v1/client/status"}));
}

// Reading as connected takes both facts at once: the core reports a running client and this
// process holds a connection id. With either one missing the answer is false, and node_answering
// is left out of it.
TEST_F(Commands, OnlyATunnelOfOursReadsAsConnected) {
  struct Row {
    const char* title;
    bool running;
    // An empty id stands for a process that has not started a tunnel; the status then shows null.
    // An id that is held is shown even when the core has lost the tunnel, as the second row
    // expects.
    std::optional<std::string> id;
    std::string status;
  };
  for (const auto& row : std::vector<Row>{
           {"ours", true, "id-1",
            R"({"connected":true,"connection_id":"id-1","node_answering":true})"},
           {"ours, lost by the core", false, "last-id",
            R"({"connected":false,"connection_id":"last-id"})"},
           {"an earlier run's core", true, std::nullopt,
            R"({"connected":false,"connection_id":null})"},
       }) {
    SCOPED_TRACE(row.title);
    FakeApi api({{"/api/v1/health", kHealthy},
                 {"/api/v1/client/status",
                  {200, std::string(R"({"success":true,"data":{"running":)") +
                            (row.running ? "true" : "false") + "}}"}}});
    // A new Supervisor for each row, so that no id or core address carries over from the row
    // before.
    Supervisor m(fast_options(api.port()));
    m.set_connection_id(row.id);
    EXPECT_EQ(records::to_text(tunnel::Tunnel(m, *proxies_).status()), row.status);
  }
  // Nothing listens on this port. An unreachable core must read as an ordinary "not connected"
  // answer, not as an error.
  Supervisor gone(fast_options(free_port()));
  EXPECT_EQ(records::to_text(tunnel::Tunnel(gone, *proxies_).status()),
            R"({"connected":false,"connection_id":null})");
}

// Holding the first reply makes the order certain. The first command keeps its turn while it waits
// for its health reply, so the other five line up behind it before any command can finish.
TEST_F(Commands, TunnelCommandsRunOneAtATimeInTheOrderAsked) {
  // A tunnel of ours on a core whose stop fails: every command asks the core something, and
  // none of them ends the tunnel. The core holds its first reply until all have asked.
  std::promise<void> all_asked;
  // A shared future can be copied into the handler and waited on for every request. Once the
  // promise is set, later waits return at once, so only the first command is held up.
  std::shared_future<void> gate = all_asked.get_future().share();
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/status", {200, R"({"success":true,"data":{"running":true}})"}},
               {"/api/v1/client/stop", {200, R"({"success":false,"message":"stuck"})"}}},
              [gate] { gate.wait(); });
  Supervisor m(fast_options(api.port()));
  m.set_connection_id("ours");
  tunnel::Tunnel t(m, *proxies_);
  // The order here decides the request list expected below. The calls capture by reference, which
  // is sound because every thread is joined before `t` goes out of scope.
  const std::vector<std::function<void()>> asked = {
      [&] { (void)t.connect(nullptr, params("smart1")); },
      [&] { (void)t.status(); },
      [&] { (void)t.disconnect(); },
      [&] { (void)t.clean_up_on_exit(); },
      [&] { (void)t.status(); },
      [&] { t.clean_up_on_window_close(); },
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<std::thread> callers;
  // After the third thread is added callers.size() is 3, so the loop yields until
  // commands_in_turn() reaches 3. The count cannot drop in the meantime, because the command at
  // the front is still held at the gate.
  for (const auto& call : asked) {
    callers.emplace_back(call);
    // Asked in this order: the next caller starts once this one holds or waits for its turn.
    while (t.commands_in_turn() < callers.size()) std::this_thread::yield();
  }
  // This has to come before the joins: the first caller is waiting on the gate and the others on
  // the first caller, so joining first would never return.
  all_asked.set_value();
  for (auto& c : callers) c.join();
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // One at a time, in the order asked: each command's requests together, in turn.
  EXPECT_EQ(api.requests(),
            (std::vector<std::string>{
                "GET /api/v1/health", "GET /api/v1/client/status",  // connect: already connected
                "GET /api/v1/health", "GET /api/v1/client/status",  // status
                "GET /api/v1/health", "POST /api/v1/client/stop",   // disconnect: refused
                "GET /api/v1/health", "GET /api/v1/client/status",  // exit clean-up
                "GET /api/v1/health", "POST /api/v1/client/stop",
                "GET /api/v1/health", "GET /api/v1/client/status",  // status
                "GET /api/v1/health", "GET /api/v1/client/status",  // window clean-up
                "GET /api/v1/health", "POST /api/v1/client/stop"}));
  // The printed text follows the same order as the requests: the exit clean-up was asked fourth
  // and the window clean-up sixth.
  EXPECT_LT(out.find("正在执行应用退出清理..."), out.find("Executing VPN cleanup on window close..."));
}

// When the core refuses the stop, disconnect ends there with the core's own message. Taking the
// proxy away while the tunnel still runs would leave the two out of step.
TEST_F(Commands, FailedStopLeavesTheProxyAlone) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/stop", {500, R"({"success":false,"message":"Failed to stop Zarvex client: x"})"}}});
  Supervisor m(fast_options(api.port()));
  m.set_connection_id("id");
  testing::internal::CaptureStdout();
  auto r = tunnel::Tunnel(m, *proxies_).disconnect();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.error(),
            R"({"code":"VPN_STOP_FAILED","message":"Failed to stop Zarvex client: x"})");
  // The switch prints through `lines_`, so an empty vector shows that disconnect returned before
  // it used the switch.
  EXPECT_TRUE(lines_.empty());
  // The id is kept because the tunnel was not stopped; a later status or disconnect must still see
  // it as ours.
  EXPECT_EQ(m.current_connection_id(), "id");
}

// The opposite case to a refused stop: the tunnel is gone, but the proxy settings cannot be
// restored. The command still succeeds and carries the proxy failure inside its answer, under
// system_proxy.
TEST_F(Commands, DisconnectWithBrokenToolsStillSucceeds) {
  Supervisor m(fast_options(free_port()));  // no core: the stop counts as done
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = tunnel::Tunnel(m, *proxies_).disconnect();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // Ends the test on failure, since the next check reads the value through *r.
  ASSERT_TRUE(r);
  // The page hears that the user's proxy settings could not be put back.
  EXPECT_EQ(records::to_text(*r),
            R"x({"message":"已断开连接","success":true,"system_proxy":{"message":"禁用代理失败: )x"
            R"x(No such file or directory (os error 2)","state":"failed"}})x");
  // The fallbacks run one after another as each fails: the ordinary restore, then a forced
  // clean-up with its verification, then the last resort. Failures go to standard error and
  // progress to standard output, hence two captures.
  EXPECT_THAT(err, HasSubstr("恢复系统代理失败: "));
  EXPECT_THAT(err, HasSubstr("强制清理代理设置失败: "));
  EXPECT_THAT(out, HasSubstr("尝试强制清理代理设置...\n执行强制代理清理验证...\n"));
  EXPECT_THAT(out, HasSubstr("使用最后手段清理代理...\n已执行最后手段代理清理\n"));
  EXPECT_THAT(out, HasSubstr("VPN断开完成\n"));
}

// Closing the window must run to its end whatever fails on the way. Here the core refuses the stop
// and every proxy tool is missing, yet the closing lines are still printed; the exit clean-up is
// then held to the same rule.
TEST_F(Commands, WindowCloseGoesOnAfterAFailedStopAndFailedRestore) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/status", {200, R"({"success":true,"data":{"running":true}})"}},
               {"/api/v1/client/stop", {200, R"({"success":false,"message":"stuck"})"}}});
  Supervisor m(fast_options(api.port()));
  m.set_connection_id("ours");
  tunnel::Tunnel t(m, *proxies_);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  t.clean_up_on_window_close();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("Executing VPN cleanup on window close...\n"
                             "VPN is connected, disconnecting...\n"));
  // The core answered the stop with success false, so this line must not appear although the
  // clean-up as a whole goes on.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("VPN disconnected successfully")));
  EXPECT_THAT(err, HasSubstr("Failed to cleanup proxy settings: "));
  EXPECT_THAT(out, HasSubstr("Attempting Windows-specific proxy cleanup...\n"
                             "Windows proxy cleanup attempted\n"
                             "Window close cleanup completed\n"
                             "VPN cleanup completed successfully\n"));

  // Sets the id again whatever the window clean-up left behind, so the exit clean-up also starts
  // with a tunnel of ours and really attempts the stop.
  m.set_connection_id("ours");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Json done = t.clean_up_on_exit();
  const std::string exit_out = testing::internal::GetCapturedStdout();
  const std::string exit_err = testing::internal::GetCapturedStderr();
  // The answer reports success although both steps failed; the failures can be seen only on
  // standard error, which the next two checks read.
  EXPECT_EQ(records::to_text(done), R"({"message":"清理完成","success":true})");
  EXPECT_THAT(exit_err, HasSubstr("清理VPN连接失败: "));
  EXPECT_THAT(exit_err, HasSubstr("清理代理设置失败: "));
  EXPECT_THAT(exit_out, HasSubstr("尝试强制禁用Windows代理...\n已尝试强制清理Windows代理设置\n"));
}

// The stand-in core (a copy of this test's own: a restart ends every process of ours running
// the core's program) under the build's stand-in Windows tools, on this test's registry file.
class Watchdog : public Commands {
 protected:
  // The base set-up runs first, then this adds a switch that works. The order of the rest matters
  // too: the registry value has to be on disk before a test connects, because the tools work on
  // the file.
  void SetUp() override {
    Commands::SetUp();
    std::filesystem::copy_file(QV_FAKE_CORE, core_program_);
    system_proxy::ProxyToolSettings s = system_proxy::default_proxy_tool_settings();
    s.branch = system_proxy::ProxyBranch::windows;  // the registry stand-in, not the desktop's
    s.print_line = [](std::string_view) {};
    s.refresh_pause = std::chrono::milliseconds(0);
    switch_ = std::make_unique<system_proxy::ProxySwitch>(std::move(s));
    auto store = platform::RegistryStore::load(platform::registry_file_path());
    ASSERT_TRUE(store);
    // A known starting point: ProxyEnable reads "0x0" and ProxyServer, which is not written, reads
    // "none". A test can therefore tell a proxy that was never switched from one switched on
    // ("0x1") and put back.
    store->put({std::string(system_proxy::INTERNET_SETTINGS_KEY), "ProxyEnable", "REG_DWORD", "0"});
    ASSERT_TRUE(store->save(platform::registry_file_path()));
  }
  // The stand-in core's options, and a setup whose watchdog looks every 100 ms and whose node
  // check is `check_node`.
  CoreOptions core_options() const {
    // The port is asked for at each call, so every Supervisor gets one that was free at that
    // moment and does not meet a core left by an earlier round.
    CoreOptions o = fast_options(free_port());
    o.program = core_program_.string();
    return o;
  }
  // The caller's check replaces the real node check, so a test decides by itself when the node
  // answers and needs no network.
  static tunnel::Setup fast_setup(tunnel::NodeCheck check_node) {
    tunnel::Setup setup;
    setup.socks5_port = 1;
    setup.http_proxy_port = 8581;
    // The second number is how many health checks in a row must fail before the core counts as
    // hung, so one slow reply does not end a tunnel.
    setup.watchdog = {std::chrono::milliseconds(100), 3};
    setup.check_node = std::move(check_node);
    return setup;
  }
  // Reads through the same query the product uses, so numbers come back in its form: a stored "0"
  // reads as "0x0". A value that is missing or cannot be read gives "none".
  std::string reg(std::string_view name) {
    system_proxy::WindowsProxySwitch registry(system_proxy::default_proxy_tool_settings());
    auto value = registry.query_registry_value(system_proxy::INTERNET_SETTINGS_KEY, name);
    return value ? *value : "none";
  }
  // dir_ belongs to the base class and is therefore ready when this initialiser runs. The path is
  // unique to the test, which keeps a restart here from ending another test's core.
  const std::filesystem::path core_program_ = dir_ / "zarvex-client";
  // The watchdog tests pass this switch rather than proxies_, because they need changes that reach
  // the registry file.
  std::unique_ptr<system_proxy::ProxySwitch> switch_;
};

// The two signals need different ways of noticing. SIGKILL ends the process, which can be seen
// from the process itself; SIGSTOP leaves it alive but silent, so only health checks that go
// unanswered give it away.
TEST_F(Watchdog, AnEndedOrHungCoreIsNoticedAndTheProxyPutBack) {
  for (const int signal : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(signal == SIGKILL ? "ended" : "hung");
    // Each round has its own Supervisor and Tunnel. `m` is declared first because `t` refers to it
    // and must be destroyed before it.
    Supervisor m(core_options());
    tunnel::Tunnel t(m, *switch_,
                     fast_setup([](std::chrono::milliseconds) { return records::Result<void>(); }));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto connected = t.connect(nullptr, params("smart1"));
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(reg("ProxyServer"), "127.0.0.1:8581");
    EXPECT_EQ(reg("ProxyEnable"), "0x1");
    EXPECT_EQ(t.status()["connected"], true);

    // Taken before the strike and kept, because the supervisor no longer holds the core afterwards
    // and the last check still needs its pid.
    const auto core = m.held_core();
    ASSERT_TRUE(core);
    const auto struck = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(core->pid, signal), 0);
    // Only the watchdog acts here: nothing else asks the core or touches the proxy.
    while (m.current_connection_id() &&
           std::chrono::steady_clock::now() - struck < std::chrono::seconds(20)) {
      // The test sees the loss by polling the connection id. The limit of 20 s makes a watchdog
      // that never acts fail the checks below instead of hanging the run.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto took = std::chrono::steady_clock::now() - struck;
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(records::to_text(t.status()), R"({"connected":false,"connection_id":null})");
    // Back to the value written in SetUp, so the machine is not left pointing at a proxy port
    // nobody serves.
    EXPECT_EQ(reg("ProxyEnable"), "0x0");
    EXPECT_NE(reg("ProxyServer"), "127.0.0.1:8581");
    if (signal == SIGKILL) {
      EXPECT_LT(took, std::chrono::seconds(2));
      EXPECT_THAT(err, HasSubstr("[监控] zarvex 进程已退出，VPN 连接已断开"));
    } else {
      // Three health checks of 2 s each, 100 ms apart; the hung core is ended.
      EXPECT_LT(took, std::chrono::seconds(10));
      EXPECT_THAT(err, HasSubstr("连续 3 次健康检查失败"));
    }
    EXPECT_FALSE(m.held_core());  // ended, and reaped
    // Signal 0 sends nothing and only asks whether the pid exists. A process that had ended but
    // was not reaped would still be found, so the failure proves the reaping as well.
    EXPECT_NE(::kill(core->pid, 0), 0);
  }
}

// The core reports a running client, but this process holds no id for it. Both clean-ups must then
// leave it running, since it may belong to someone who still uses it.
TEST_F(Commands, CleanUpsLeaveATunnelOfAnotherRunAlone) {
  FakeApi api({{"/api/v1/health", kHealthy},
               {"/api/v1/client/status", {200, R"({"success":true,"data":{"running":true}})"}}});
  Supervisor m(fast_options(api.port()));  // no connection id: not a tunnel this process started
  tunnel::Tunnel t(m, *proxies_);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  t.clean_up_on_window_close();
  (void)t.clean_up_on_exit();
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("VPN not connected, skipping VPN disconnect"));
  // Health and status requests are allowed, as the clean-ups have to look; only a stop would break
  // the rule.
  for (const auto& r : api.requests()) EXPECT_NE(r, "POST /api/v1/client/stop");
}

// Connect asks the node before it switches the proxy. When the node stays silent it undoes what it
// began: the core's client is stopped and the id is cleared, so nothing is left half connected.
TEST_F(Watchdog, ANodeThatDoesNotAnswerFailsTheConnectAndLeavesTheProxyAlone) {
  Supervisor m(core_options());
  // Records the time limit handed to each node check. The check writes to it by reference, so it
  // is declared before `t` and outlives it.
  std::vector<std::chrono::milliseconds> limits;
  tunnel::Tunnel t(m, *switch_,
                   fast_setup([&](std::chrono::milliseconds limit) -> records::Result<void> {
                     limits.push_back(limit);
                     return records::fail("no answer while waiting for the node");
                   }));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto connected = t.connect(nullptr, params("smart1"));
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(connected);
  EXPECT_EQ(
      connected.error(),
      R"({"code":"NODE_UNREACHABLE","message":"node unreachable: no answer while waiting for the node"})");
  // Exactly one check, with a limit of 10 s: connect does not try again, and no watchdog check of
  // the node followed the failure.
  EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
  EXPECT_EQ(reg("ProxyEnable"), "0x0");  // never switched
  EXPECT_EQ(reg("ProxyServer"), "none");
  EXPECT_EQ(m.current_connection_id(), std::nullopt);
  EXPECT_FALSE(m.get_core_status());  // the core's tunnel client was stopped
  EXPECT_EQ(records::to_text(t.status()), R"({"connected":false,"connection_id":null})");
  // Stopping the tunnel client can leave the core process itself running, and dropping its handle
  // does not end it. It is ended here so that it does not outlive the test.
  if (auto held = m.held_core()) m.end_core_process(held->serial);
}

// A silent node is treated differently from a dead core: the tunnel stays up and the proxy stays
// set, and only node_answering changes. It has to change back once the node answers again.
TEST_F(Watchdog, ANodeThatStopsAnsweringShowsInTheStatusAndTheProxyStays) {
  Supervisor m(core_options());
  // Atomic because the check can run on the watchdog's thread while the test changes the value. It
  // is declared before `t`, which holds a check that refers to it.
  std::atomic<bool> node_up{true};
  tunnel::Tunnel t(m, *switch_, fast_setup([&](std::chrono::milliseconds) -> records::Result<void> {
                     if (node_up) return {};
                     return records::fail("SOCKS5 connect refused");
                   }));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(t.connect(nullptr, params("smart1")));
  const auto id = *m.current_connection_id();
  // Waits for the watchdog to see the change, for up to 200 tries 20 ms apart, about 4 s. If the
  // value never comes, the last status is returned, so the failed comparison shows what was really
  // there.
  const auto answering = [&](bool expected) {
    for (int i = 0; i < 200; ++i) {
      auto status = t.status();
      if (status["node_answering"] == expected) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return t.status();
  };
  EXPECT_EQ(answering(true),
            (Json{{"connected", true}, {"connection_id", id}, {"node_answering", true}}));
  // Nothing is told about the change; the status follows only when the watchdog makes its next
  // check.
  node_up = false;
  EXPECT_EQ(answering(false),
            (Json{{"connected", true}, {"connection_id", id}, {"node_answering", false}}));
  EXPECT_EQ(reg("ProxyServer"), "127.0.0.1:8581");  // the user chose to be connected
  EXPECT_EQ(reg("ProxyEnable"), "0x1");
  node_up = true;
  EXPECT_EQ(answering(true)["node_answering"], true);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              HasSubstr("[监控] 节点无响应，连接保持，系统代理未更改: SOCKS5 connect refused"));
  EXPECT_THAT(err, HasSubstr("[监控] 节点已恢复响应"));
  // A new capture, since disconnect prints its own progress and the earlier captures have been
  // closed for the checks above.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(t.disconnect());
  testing::internal::GetCapturedStdout();
  if (auto held = m.held_core()) m.end_core_process(held->serial);
}

TEST_F(Commands, CheckProxyStatusAnswersWithStatusOnly) {
  // The process's own switch, with the build's stand-in tools on this test's registry file.
  auto store = platform::RegistryStore::load(platform::registry_file_path());
  ASSERT_TRUE(store);
  // Only ProxyEnable is written. The missing ProxyServer is what makes the answer say that no
  // server is set.
  store->put({std::string(system_proxy::INTERNET_SETTINGS_KEY), "ProxyEnable", "REG_DWORD", "0"});
  ASSERT_TRUE(store->save(platform::registry_file_path()));
  testing::internal::CaptureStdout();
  const Json answer = check_proxy_status();
  testing::internal::GetCapturedStdout();
  // Comparing the whole object proves that "status" is its only member.
  EXPECT_EQ(answer, (Json{{"status", "代理启用: false\n代理服务器: 未设置"}}));
}

}  // namespace
}  // namespace quorvane::commands
