// The Windows switch against the stand-in registry tool, rundll32.exe and powershell.exe, each
// test on a registry file of its own.
#include "desktop/system_proxy/windows_switch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/platform/registry_store.hpp"
#include "desktop/settings.hpp"
#include "desktop/system_proxy/proxy_switch.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::system_proxy {
namespace {

namespace fs = std::filesystem;
const std::string kKey(INTERNET_SETTINGS_KEY);
// The system's message for a program that cannot be found, as it appears behind the switch's own
// error prefixes.
constexpr const char* kMissingTool = "No such file or directory (os error 2)";
const ProxyAddress kOurs{"127.0.0.1", 8581};

// Gives each test its own directory, registry file and printed lines, so tests do not see each
// other's values. Tests write the starting values with put, act through manager and check the
// outcome with stored, which reads the file directly and does not depend on the query code under
// test.
class WindowsSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools are reached through a link, so a test can take them away mid-way.
    fs::create_directory_symlink(settings::kWindowsToolsDir, dir_ / "tools");
  }

  // The printed lines go to printed_ through `this`, so a switch built from these tools must not
  // outlive the fixture.
  SwitchTools tools() {
    SwitchTools t;
    t.windows_tools_dir = (dir_ / "tools").string();
    t.print_line = [this](std::string_view line) { printed_.emplace_back(line); };
    return t;
  }
  // Created on first use and then kept, because the saved settings live in the object: a switch-on
  // and its restore must go through the same one.
  WindowsProxySwitch& manager() {
    if (!manager_) manager_ = std::make_unique<WindowsProxySwitch>(tools());
    return *manager_;
  }
  // Removes just the link, so the tools directory itself stays intact for other tests.
  void remove_tools() { fs::remove(dir_ / "tools"); }

  // Changes the file without the registry tool, so a test can set up values even after the tools
  // are gone. The ASSERTs end only this helper, not the calling test.
  void put(const std::string& name, const std::string& type, const std::string& data) {
    auto store = platform::RegistryStore::load(platform::registry_file_path());
    ASSERT_TRUE(store);
    store->put({kKey, name, type, data});
    ASSERT_TRUE(store->save(platform::registry_file_path()));
  }
  // "TYPE data" of a value as stored, or absent.
  std::optional<std::string> stored(const std::string& name) {
    auto store = platform::RegistryStore::load(platform::registry_file_path());
    if (!store) return std::nullopt;
    const auto* v = store->find(kKey, name);
    if (!v) return std::nullopt;
    return v->type + " " + v->data;
  }
  int refreshes() {
    std::ifstream log(dir_ / "wininet-refresh.log");
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    // The division drops a remainder: a forced switch-off logs a single line and would count as 0.
    return lines / 2;  // two rundll32.exe runs per refresh
  }
  // Empties the list as it returns it, so the next check sees only lines printed since this call.
  std::vector<std::string> take_printed() { return std::exchange(printed_, {}); }

  // Declared first because registry_ takes its path from it. Members are destroyed in reverse
  // order, so manager_ goes before the printed_ its tools write to.
  testing_support::TempDir dir_{"qv-proxy"};
  testing_support::ScopedEnv registry_{"QV_REGISTRY_FILE", (dir_ / "registry").string()};
  std::vector<std::string> printed_;
  std::unique_ptr<WindowsProxySwitch> manager_;
};

TEST_F(WindowsSwitch, RegistryToolSpeaksTheRealToolsFormat) {
  put("ProxyEnable", "REG_DWORD", "1");
  const std::string reg = std::string(settings::kWindowsToolsDir) + "/reg";
  // Asked for in lower case: names are matched without regard to case, and the output shows the
  // name as it was stored.
  auto query = platform::run_process(reg, {"query", kKey, "/v", "proxyenable"});
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(query->exit_code, 0);
  EXPECT_EQ(query->stdout_text, "\r\n" + kKey + "\r\n    ProxyEnable    REG_DWORD    0x1\r\n\r\n");

  // One run of the tool, its exit code and the state it must leave behind.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::optional<std::string> after;  // ProxyServer afterwards
  };
  // The order matters: each case starts from what the one before it left. "0x1f" is stored as 31,
  // and 4294967296, one more than a DWORD can hold, is refused and leaves that 31 in place. Of two
  // "/f" after "/d" the first is the data. Without "/t" the type is REG_SZ, and a tab and a
  // trailing backslash must come through unchanged.
  const std::vector<Case> cases{
      {{"query", kKey, "/v", "ProxyServer"}, 1, std::nullopt},
      {{"delete", kKey, "/v", "ProxyServer", "/f"}, 1, std::nullopt},
      {{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "/v",
        "ProxyServer", "/t", "REG_SZ", "/d", "/f", "/f"},
       0, "REG_SZ /f"},
      // Without /f the tool asks; with no console the answer is no.
      {{"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "x"}, 1, "REG_SZ /f"},
      {{"delete", kKey, "/v", "ProxyServer"}, 1, "REG_SZ /f"},
      {{"add", kKey, "/v", "ProxyServer", "/t", "REG_BINARY", "/d", "00", "/f"}, 1, "REG_SZ /f"},
      {{"add", kKey, "/v", "ProxyServer", "/t", "REG_DWORD", "/d", "0x1f", "/f"}, 0, "REG_DWORD 31"},
      {{"add", kKey, "/v", "ProxyServer", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, 1,
       "REG_DWORD 31"},
      {{"add", "HKXX\\Software", "/v", "ProxyServer", "/d", "x", "/f"}, 1, "REG_DWORD 31"},
      {{"add", kKey, "/v", "ProxyServer", "/d", "tab\there\\", "/f"}, 0, "REG_SZ tab\there\\"},
      {{"delete", kKey, "/v", "ProxyServer", "/f"}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = platform::run_process(reg, c.args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.args[0] << " " << c.args.back() << r->stderr_text;
    // Checked after failures as well, to show that a refused command changed nothing.
    EXPECT_EQ(stored("ProxyServer"), c.after) << c.args[0] << " " << c.args.back();
  }
}

// Covers the three ways a query fails, each with its own text, besides the two reads that succeed.
TEST_F(WindowsSwitch, QueryRegistryValue) {
  put("ProxyEnable", "REG_DWORD", "0");
  put("ProxyServer", "REG_SZ", "proxy.corp:3128   with  blanks");
  put("ProxyOverride", "REG_SZ", "");
  // Stored as the decimal 0 but shown by the tool as "0x0", which is the form the reader must
  // expect.
  EXPECT_EQ(manager().query_registry_value(kKey, "ProxyEnable").value(), "0x0");
  // Runs of blanks inside the data are not preserved: the fields are joined again with one blank
  // between them.
  EXPECT_EQ(manager().query_registry_value(kKey, "ProxyServer").value(),
            "proxy.corp:3128 with blanks");
  // The value exists and the tool succeeds, but empty data leaves no third field to return.
  EXPECT_EQ(manager().query_registry_value(kKey, "ProxyOverride").error(), "未找到注册表值");
  // Here the tool itself ends with an error, unlike the empty value above.
  EXPECT_EQ(manager().query_registry_value(kKey, "Missing").error(), "注册表查询失败");
  remove_tools();
  EXPECT_EQ(manager().query_registry_value(kKey, "ProxyEnable").error(),
            std::string("查询注册表失败: ") + kMissingTool);
}

TEST_F(WindowsSwitch, StatusLinesAndText) {
  put("ProxyEnable", "REG_DWORD", "1");
  put("ProxyServer", "REG_SZ", "127.0.0.1:8581");
  // The returned text and the printed lines are checked separately, since they reach the user by
  // different ways.
  EXPECT_EQ(manager().status(), "代理启用: true\n代理服务器: 127.0.0.1:8581");
  EXPECT_EQ(take_printed(), (std::vector<std::string>{"=== 检查Windows代理状态 ===",
                                                      "ProxyEnable: 0x1",
                                                      "ProxyServer: 127.0.0.1:8581",
                                                      "========================"}));
  put("ProxyEnable", "REG_DWORD", "0");
  auto store = platform::RegistryStore::load(platform::registry_file_path());
  // put can only set values, so the removal goes through the store directly.
  store->erase(kKey, "ProxyServer");
  ASSERT_TRUE(store->save(platform::registry_file_path()));
  EXPECT_EQ(manager().status(), "代理启用: false\n代理服务器: 未设置");
  // Index 2 is the server's line, after the heading and the ProxyEnable line.
  EXPECT_EQ(take_printed()[2], "无法读取ProxyServer: 注册表查询失败");

  remove_tools();
  // The text is the same as before although nothing could be read; only the printed lines tell the
  // two situations apart.
  EXPECT_EQ(manager().status(), "代理启用: false\n代理服务器: 未设置");
  const auto printed = take_printed();
  EXPECT_EQ(printed[1], std::string("无法读取ProxyEnable: 查询注册表失败: ") + kMissingTool);
  EXPECT_EQ(printed[2], std::string("无法读取ProxyServer: 查询注册表失败: ") + kMissingTool);
}

TEST_F(WindowsSwitch, RefreshRunsAllThreeToolsAndPauses) {
  // steady_clock cannot be set back, so the measured time is not upset by a change of the system
  // clock.
  auto start = std::chrono::steady_clock::now();
  manager().refresh_proxy_settings();
  // Only a lower bound is checked, the default refresh_pause of 100 ms; an upper bound would fail
  // on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(stored("ProxySettingsPerUser"), "REG_DWORD 1");

  remove_tools();
  start = std::chrono::steady_clock::now();
  // With no tool to run, the call still returns normally and still pauses; the log count below
  // stays at 1.
  manager().refresh_proxy_settings();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(refreshes(), 1);
}

// Follows the plain round trip: values that were absent before the switch-on must be absent again
// afterwards, not present and empty.
TEST_F(WindowsSwitch, SwitchOnThenRestoreForAUserWithoutAProxy) {
  put("ProxyEnable", "REG_DWORD", "0");
  ASSERT_TRUE(manager().switch_on(kOurs));
  // The fields are server, bypass list and enabled flag; the two absent ones are what makes the
  // restore delete instead of write.
  EXPECT_EQ(manager().saved_settings(), (SavedProxySettings{std::nullopt, std::nullopt, false}));
  EXPECT_EQ(stored("ProxyServer"), "REG_SZ 127.0.0.1:8581");
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 1");
  EXPECT_EQ(stored("ProxyOverride"), "REG_SZ " + std::string(PROXY_BYPASS_LIST));
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(take_printed(), std::vector<std::string>{"Windows系统代理已设置为: 127.0.0.1:8581"});

  ASSERT_TRUE(manager().restore_and_verify());
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 0");
  EXPECT_EQ(stored("ProxyServer"), std::nullopt);
  EXPECT_EQ(stored("ProxyOverride"), std::nullopt);
  EXPECT_EQ(manager().saved_settings(), std::nullopt);
  // One refresh from the switch-on and one from the restore. The flag already reads as off, so the
  // verification adds none.
  EXPECT_EQ(refreshes(), 2);
  EXPECT_EQ(take_printed(), (std::vector<std::string>{"Windows系统代理已恢复到原始状态",
                                                      "验证Windows代理是否已清理...",
                                                      "代理已正确禁用"}));
}

// restore and restore_and_verify differ here: the first gives back the user's enabled proxy, the
// second then switches it off.
TEST_F(WindowsSwitch, UsersOwnProxyIsPutBackAndThenForcedOff) {
  put("ProxyEnable", "REG_DWORD", "1");
  put("ProxyServer", "REG_SZ", "proxy.corp:3128");
  put("ProxyOverride", "REG_SZ", "*.corp;<local>");
  ASSERT_TRUE(manager().switch_on(kOurs));
  EXPECT_EQ(manager().saved_settings(),
            (SavedProxySettings{"proxy.corp:3128", "*.corp;<local>", true}));

  // The restore alone (the disconnect's first call) leaves the user's proxy enabled.
  ASSERT_TRUE(manager().restore());
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 1");
  EXPECT_EQ(stored("ProxyServer"), "REG_SZ proxy.corp:3128");
  EXPECT_EQ(stored("ProxyOverride"), "REG_SZ *.corp;<local>");
  // A plain restore keeps the saved copy, which is why the call below can write the same values a
  // second time.
  EXPECT_TRUE(manager().saved_settings());

  // Drops the lines of the switch-on and the first restore, so that the check below sees one call
  // only.
  take_printed();
  ASSERT_TRUE(manager().restore_and_verify());
  EXPECT_EQ(take_printed(), (std::vector<std::string>{"Windows系统代理已恢复到原始状态",
                                                      "验证Windows代理是否已清理...",
                                                      "警告: 代理仍然启用，尝试强制禁用...",
                                                      "已强制禁用代理"}));
  // Only the flag is forced. The user's server and bypass list remain, so they can enable their
  // proxy again.
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 0");
  EXPECT_EQ(stored("ProxyServer"), "REG_SZ proxy.corp:3128");
  EXPECT_EQ(stored("ProxyOverride"), "REG_SZ *.corp;<local>");
  EXPECT_EQ(refreshes(), 4);  // switch-on, restore, restore, forcing
}

TEST_F(WindowsSwitch, LastResortResetSwitchesOffDeletesTheServerAndTellsWinInet) {
  put("ProxyEnable", "REG_DWORD", "1");
  put("ProxyServer", "REG_SZ", "127.0.0.1:8581");
  put("ProxyOverride", "REG_SZ", "<local>");
  // Called without a switch-on before it, as it needs no saved settings.
  manager().force_off();
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 0");
  EXPECT_EQ(stored("ProxyServer"), std::nullopt);
  // The forced switch-off does not touch the bypass list, even though it deletes the server.
  EXPECT_EQ(stored("ProxyOverride"), "REG_SZ <local>");
  std::ifstream log(dir_ / "wininet-refresh.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(line, "wininet.dll,InternetSetOption");
  // One line and no more: only the first refresh command is run.
  EXPECT_FALSE(std::getline(log, line));
  EXPECT_TRUE(take_printed().empty());

  remove_tools();
  manager().force_off();  // nothing to run it with: nothing happens, nothing fails
}

TEST_F(WindowsSwitch, RestoreInARunThatNeverSwitchedOnClearsOnlyOurValues) {
  // The values found at the start and those expected afterwards; an absent one means deleted.
  struct Case {
    const char* name;
    std::string server, override_list;
    std::optional<std::string> server_after, override_after;
  };
  // Built from the same port setting as the switch uses, so the test follows a change of that
  // setting.
  const std::string ours = "127.0.0.1:" + std::to_string(settings::kHttpProxyPort);
  const Case cases[] = {
      // A run that ended without its restore left our proxy in place: cleared.
      {"left by us", ours, std::string(PROXY_BYPASS_LIST), std::nullopt, std::nullopt},
      // The user's own configuration is theirs: switched off, never deleted.
      {"the user's", "proxy.corp:3128", "<local>", "REG_SZ proxy.corp:3128", "REG_SZ <local>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is on in both cases, so each shows it being switched off whoever the proxy belongs
    // to.
    put("ProxyEnable", "REG_DWORD", "1");
    put("ProxyServer", "REG_SZ", c.server);
    put("ProxyOverride", "REG_SZ", c.override_list);
    // The second round finds the work already done. In the first case there is nothing left to
    // delete, the tool's failure is ignored, and the result and printed lines are the same.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(manager().restore_and_verify());
      EXPECT_EQ(take_printed(), (std::vector<std::string>{"Windows系统代理已禁用并清空配置",
                                                          "验证Windows代理是否已清理...",
                                                          "代理已正确禁用"}));
      EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 0");
      EXPECT_EQ(stored("ProxyServer"), c.server_after);
      EXPECT_EQ(stored("ProxyOverride"), c.override_after);
    }
  }
}

TEST_F(WindowsSwitch, SwitchOnSavesWhatTheToolShows) {
  // A ProxyEnable kept as a string "1" is not the DWORD form, so not enabled.
  put("ProxyEnable", "REG_SZ", "1");
  put("ProxyServer", "REG_SZ", "a   b");
  ASSERT_TRUE(manager().switch_on(kOurs));
  // The saved server is "a b": the copy holds what the query returned, so a restore writes single
  // blanks where there were three.
  EXPECT_EQ(manager().saved_settings(), (SavedProxySettings{"a b", std::nullopt, false}));
}

TEST_F(WindowsSwitch, SecondSwitchOnKeepsTheUsersSettings) {
  put("ProxyEnable", "REG_DWORD", "0");
  put("ProxyServer", "REG_SZ", "proxy.corp:3128");
  ASSERT_TRUE(manager().switch_on(kOurs));
  ASSERT_TRUE(manager().switch_on(kOurs));
  EXPECT_EQ(manager().saved_settings(),
            (SavedProxySettings{"proxy.corp:3128", std::nullopt, false}));
  ASSERT_TRUE(manager().restore_and_verify());
  EXPECT_EQ(stored("ProxyServer"), "REG_SZ proxy.corp:3128");
  // The bypass list was absent at the first switch-on, so the restore deletes the one this client
  // wrote.
  EXPECT_EQ(stored("ProxyOverride"), std::nullopt);
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 0");
}

TEST_F(WindowsSwitch, SwitchOnFailures) {
  // A brand-new profile has no ProxyEnable (the tool exits 1): that reads as off, and the
  // switch goes ahead.
  auto fresh = manager().switch_on(kOurs);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(manager().saved_settings(), (SavedProxySettings{std::nullopt, std::nullopt, false}));
  EXPECT_EQ(stored("ProxyServer"), "REG_SZ 127.0.0.1:8581");
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 1");
  ASSERT_TRUE(manager().restore_and_verify());
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 0");
  EXPECT_EQ(stored("ProxyServer"), std::nullopt);
  // Remembered so that the failed attempts can be shown to add no refresh, whatever the count was
  // before.
  const int refreshed = refreshes();

  // Writes fail (the tool cannot replace the file) while reads work.
  fs::create_directory(dir_ / "registry.tmp");
  auto unwritable = manager().switch_on(kOurs);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "设置Windows代理服务器失败");
  // The copy is taken before the first write, so it is there although that write failed.
  EXPECT_EQ(manager().saved_settings(), (SavedProxySettings{std::nullopt, std::nullopt, false}));
  EXPECT_EQ(refreshes(), refreshed);

  // Restores that cannot write keep the saved settings for the caller's own reset.
  auto restore = manager().restore_and_verify();
  ASSERT_FALSE(restore);
  // The flag is the first thing a restore writes, so that step reports the error.
  EXPECT_EQ(restore.error(), "恢复Windows代理启用状态失败");
  EXPECT_TRUE(manager().saved_settings());
  fs::remove(dir_ / "registry.tmp");

  remove_tools();
  // The same step fails again, now because the tool cannot be started; the message therefore ends
  // with the system's reason.
  restore = manager().restore_and_verify();
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), std::string("恢复代理启用状态失败: ") + kMissingTool);
  EXPECT_TRUE(manager().saved_settings());
}

// A registry tool that fails the runs whose arguments contain the text in <dir>/fail-when.
TEST_F(WindowsSwitch, FailedWritesStopWhereTheyFail) {
  const fs::path faulty = dir_ / "faulty";
  fs::create_directory(faulty);
  // Joins the arguments with blanks, adds one at each end and looks for the text literally, since
  // the pattern is quoted. Other runs go on to the usual tool with their arguments unchanged. An
  // empty or absent fail-when matches every run, so it must be written before the first one.
  std::ofstream(faulty / "reg") << "#!/bin/sh\n"
                                   "d=$(dirname \"$0\")\n"
                                   "case \" $* \" in *\"$(cat \"$d/fail-when\")\"*) exit 1;; esac\n"
                                   "exec \""
                                << settings::kWindowsToolsDir << "/reg\" \"$@\"\n";
  fs::permissions(faulty / "reg", fs::perms::owner_all);
  // The refresh commands come from the same directory, so they are linked in; otherwise the
  // refresh counts below would prove nothing.
  for (const char* tool : {"rundll32.exe", "powershell.exe"}) {
    fs::create_symlink(fs::path(settings::kWindowsToolsDir) / tool, faulty / tool);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next tool starts.
  auto fail_when = [&](const std::string& text) { std::ofstream(faulty / "fail-when") << text; };
  SwitchTools faulty_tools = tools();
  faulty_tools.windows_tools_dir = faulty.string();
  // A switch of its own, as manager() would use the tools that do not fail.
  WindowsProxySwitch proxies(std::move(faulty_tools));

  put("ProxyEnable", "REG_DWORD", "1");
  put("ProxyServer", "REG_SZ", "proxy.corp:3128");
  // Matches the write of the flag but not its query, which has no "/t"; the server's write passes
  // too.
  fail_when("/v ProxyEnable /t REG_DWORD /d 1");
  EXPECT_EQ(proxies.switch_on(kOurs).error(), "启用Windows代理失败");
  EXPECT_EQ(stored("ProxyServer"), "REG_SZ 127.0.0.1:8581");  // written before the failure
  EXPECT_EQ(stored("ProxyOverride"), std::nullopt);
  EXPECT_EQ(refreshes(), 0);
  // Holds the user's server and enabled flag, so the half-finished switch-on can still be undone.
  EXPECT_EQ(proxies.saved_settings(), (SavedProxySettings{"proxy.corp:3128", std::nullopt, true}));

  // Restoring the server fails: the override is not touched, no refresh, the slot stays.
  put("ProxyOverride", "REG_SZ", "ours");
  // The restore's write of the flag succeeds first; the server's write is the one that stops it.
  fail_when("/v ProxyServer /t REG_SZ");
  EXPECT_EQ(proxies.restore_and_verify().error(), "恢复Windows代理服务器失败");
  EXPECT_EQ(stored("ProxyOverride"), "REG_SZ ours");
  EXPECT_EQ(refreshes(), 0);
  EXPECT_TRUE(proxies.saved_settings());

  // The restore works but forcing ProxyEnable off does not: the slot is already empty.
  fail_when("/v ProxyEnable /t REG_DWORD /d 0");
  take_printed();
  // Writing back the user's flag uses "/d 1" and passes. The verification then reads it as on, and
  // the "/d 0" that should force it off is the run that fails.
  EXPECT_EQ(proxies.restore_and_verify().error(), "强制禁用代理失败");
  EXPECT_EQ(proxies.saved_settings(), std::nullopt);
  // Still on, because the restore put the user's flag back and the forcing did not take effect.
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 1");
  EXPECT_EQ(stored("ProxyServer"), "REG_SZ proxy.corp:3128");
  EXPECT_EQ(stored("ProxyOverride"), std::nullopt);
  EXPECT_EQ(refreshes(), 1);  // the restore's, none after the failed forcing
  EXPECT_EQ(take_printed().back(), "警告: 代理仍然启用，尝试强制禁用...");

  // With nothing saved, a failed switch-off is the restore's error.
  EXPECT_EQ(proxies.restore_and_verify().error(), "禁用Windows代理失败");
}

// The gate in front of whichever platform's switch: here the Windows one.
TEST_F(WindowsSwitch, NoSwitchOnOnceTheExitCleanUpHasBegun) {
  // Uses the fixture's tools, so both its writes and its printed lines can be checked like those
  // of manager().
  system_proxy::ProxySwitch gated(ProxyToolSettings{tools(), ProxyBranch::windows, {}});
  put("ProxyEnable", "REG_DWORD", "0");
  gated.refuse_switch_on();
  // Refused before the registry is written: the two checks below find no server and the flag still
  // 0.
  EXPECT_EQ(gated.set_system_proxy("127.0.0.1", 8581).error(), "程序正在退出，系统代理未更改");
  EXPECT_EQ(stored("ProxyServer"), std::nullopt);
  EXPECT_EQ(stored("ProxyEnable"), "REG_DWORD 0");
  EXPECT_TRUE(gated.restore_and_verify_system_proxy());  // the clean-up itself goes on
}

TEST_F(WindowsSwitch, ToolsMissing) {
  remove_tools();
  auto on = manager().switch_on(kOurs);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), std::string("查询注册表失败: ") + kMissingTool);
  // ProxyEnable could not be read at all, so the switch-on ended before saving; an unknown setting
  // is not recorded as off.
  EXPECT_EQ(manager().saved_settings(), std::nullopt);

  auto off = manager().restore_and_verify();
  ASSERT_FALSE(off);
  // With nothing saved the restore takes the switch-off path, hence this message and not the one
  // about restoring the flag.
  EXPECT_EQ(off.error(), std::string("禁用代理失败: ") + kMissingTool);
  EXPECT_TRUE(take_printed().empty());  // no verification after a failed restore
}

// Every run of the tool loads the registry file, changes one value and replaces the file. If two
// runs overlapped, the later save would drop the other's value, so each thread writes a name of
// its own and all sixteen must be there at the end.
TEST_F(WindowsSwitch, ToolsRunAtTheSameTimeLoseNoWrite) {
  const std::string reg = std::string(settings::kWindowsToolsDir) + "/reg";
  std::vector<std::thread> runs;
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs; `reg` can be a
    // reference since the threads are joined before it goes away.
    runs.emplace_back([&reg, i] {
      auto r = platform::run_process(
          reg, {"add", kKey, "/v", "V" + std::to_string(i), "/t", "REG_DWORD", "/d", "1", "/f"});
      EXPECT_TRUE(r && r->success());
    });
  }
  // All runs must have ended before the values are read, or a write still on its way would look
  // like a lost one.
  for (auto& t : runs) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(stored("V" + std::to_string(i)), "REG_DWORD 1") << i;
}

}  // namespace
}  // namespace quorvane::system_proxy
