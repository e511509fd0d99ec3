/*
 * Drives real supervisors against a fake HTTP API, bare listening sockets and real child processes
 * made from a shell script or copies of system programs. Table tests build a new fake and
 * supervisor for each row, so no state passes between rows. Where the log is part of the
 * behaviour, stdout is captured around the call and searched. The working directory belongs to the
 * whole process, so tests that change it put it back before they assert.
 */
#include "desktop/core_supervisor/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "desktop/platform/process.hpp"
#include "desktop/testing/fake_core_api.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::core_supervisor {
namespace {

using ::testing::HasSubstr;

using namespace testing_support;
using namespace std::chrono_literals;

TEST(ErrorJson, CompactCodeThenMessage) {
  struct Row {
    std::string code, message, text;
  };
  for (const auto& row : std::vector<Row>{
           {"API_TIMEOUT", "zarvex api start timeout",
            R"({"code":"API_TIMEOUT","message":"zarvex api start timeout"})"},
           {"X", "say \"hi\"\\", R"({"code":"X","message":"say \"hi\"\\"})"},
           {"X", "a\nb\x01", R"({"code":"X","message":"a\nb\u0001"})"},
           {"ZARVEX_NOT_FOUND", "找不到", R"({"code":"ZARVEX_NOT_FOUND","message":"找不到"})"},
       }) {
    EXPECT_EQ(error_json(row.code, row.message), row.text);
    // Parsing the text back shows that the escaping loses nothing of the message.
    auto back = records::parse(row.text);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["message"], row.message);
  }
}

TEST(JoinUrl, ExactlyOneSlash) {
  EXPECT_EQ(join_url("http://h:1", "api/v1/x"), "http://h:1/api/v1/x");
  EXPECT_EQ(join_url("http://h:1/", "/api/v1/x"), "http://h:1/api/v1/x");
  // Whole runs of slashes shrink to one at the joint, while the pair after "http:" is left alone.
  EXPECT_EQ(join_url("http://h:1///", "///api/v1/x"), "http://h:1/api/v1/x");
}

TEST(IsPortInUse, BoundAndFree) {
  Listener held;
  EXPECT_TRUE(is_port_in_use(held.port()));
  // The number is taken while the listener is open, so the second probe asks about the very same
  // port.
  const auto port = held.port();
  held.close();
  EXPECT_FALSE(is_port_in_use(port));
}

// The start route answers 409 and still counts as a reply. Its path is passed without a leading
// slash, so the request reaches the fake's route only if the base and path are joined properly.
TEST(RequestCoreApi, AnyStatusWithJsonIsAReply) {
  FakeApi api({{"/api/v1/client/start",
                {409, R"({"success":false,"message":"Zarvex client is already running"})"}},
               {"/api/v1/text", {200, "not json"}}});
  Supervisor m(fast_options(api.port()));
  auto reply = m.request_core_api(HttpMethod::post, "api/v1/client/start", "C", 5s,
                                  Json{{"config", Json::object()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["message"], "Zarvex client is already running");
  EXPECT_EQ(api.last_body(), R"({"config":{}})");

  // The opposite case: status 200 with a body that is not JSON is an error, and it carries the
  // caller's code.
  auto text = m.request_core_api(HttpMethod::get, "/api/v1/text", "C", 5s);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error(), HasSubstr(R"({"code":"C","message":"response parse failed: )"));
}

TEST(RequestCoreApi, BodiesGoOnlyToACoreOfTheUser) {
  FakeApi api({{"/api/v1/health", {200, R"({"success":true})"}},
               {"/api/v1/client/start", {200, R"({"success":true})"}}});
  auto options = fast_options(api.port());
  options.core_user = ::geteuid() + 1;  // the fake runs as us: as if another user held the port
  Supervisor m(options);
  const Json body{{"config", {{"client", {{"token", "secret"}}}}}};
  auto refused = m.request_core_api(HttpMethod::post, "/api/v1/client/start", "VPN_START_FAILED",
                                    5s, body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            error_json("VPN_START_FAILED",
                       "request failed: 127.0.0.1:" + std::to_string(api.port()) +
                           " belongs to another user's program (uid " +
                           std::to_string(::geteuid()) + "); nothing was sent to it"));
  // Requests without a body carry nothing of the user's and still reach it; it is served in
  // turn, so the refused connection has been read to its end by then.
  EXPECT_TRUE(m.check_core_health());
  // An empty last body and no start line among the requests show that the refusal came before
  // anything was written, not after the token had left.
  EXPECT_EQ(api.last_body(), "");
  EXPECT_THAT(api.requests(), ::testing::Not(::testing::Contains(HasSubstr("start"))));

  // The same body with the right user goes through, so the owner alone caused the refusal above.
  options.core_user = ::geteuid();
  Supervisor own(options);
  EXPECT_TRUE(own.request_core_api(HttpMethod::post, "/api/v1/client/start", "C", 5s, body));
  EXPECT_EQ(api.last_body(), body.dump());
}

TEST(RequestCoreApi, RefusedConnectionIsRequestFailed) {
  // Nothing listens on this port, so the connection itself fails and there is no reply to parse.
  Supervisor m(fast_options(free_port()));
  auto reply = m.request_core_api(HttpMethod::get, "/api/v1/health", "SPEED_FASTEST_FAILED", 2s);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(),
              HasSubstr(R"({"code":"SPEED_FASTEST_FAILED","message":"request failed: )"));
}

TEST(CoreHealth, Table) {
  struct Row {
    const char* title;
    std::pair<int, std::string> health;
    std::string expected;  // empty: healthy
  };
  // The 500 row shows that the message comes from the body whatever the status. In the last row
  // the JSON is valid but `success` is missing, which must count as unreadable and not as healthy.
  for (const auto& row : std::vector<Row>{
           {"healthy", kHealthy, ""},
           {"success false, no message", {200, R"({"success":false})"}, "health check failed"},
           {"success false, message", {500, R"({"success":false,"message":"busy"})"}, "busy"},
           {"not JSON", {200, "<html>"}, "health response parse failed: "},
           {"no success", {200, R"({"message":"OK"})"}, "health response parse failed: "},
       }) {
    SCOPED_TRACE(row.title);
    FakeApi api({{"/api/v1/health", row.health}});
    Supervisor m(fast_options(api.port()));
    auto health = m.check_core_health();
    if (row.expected.empty()) {
      EXPECT_TRUE(health);
    } else {
      ASSERT_FALSE(health);
      // The expected text is joined to the opening of the error JSON, so a row fixes the code and
      // the start of the message but not the parser's own wording after it.
      EXPECT_THAT(health.error(), HasSubstr(R"({"code":"API_HEALTH_CHECK_FAILED","message":")" +
                                            row.expected));
    }
  }
  // With no listener the prefix is "request failed", which keeps a silent core apart from one that
  // answers badly.
  Supervisor gone(fast_options(free_port()));
  auto health = gone.check_core_health();
  ASSERT_FALSE(health);
  EXPECT_THAT(health.error(), HasSubstr("health request failed: "));
}

TEST(CoreStatus, OnlyRunningTrueIsTrue) {
  struct Row {
    const char* title;
    std::string status;
    bool expected;
  };
  // Each row after the first breaks one link of the chain. The last makes sure that the number 1
  // is not converted to true.
  for (const auto& row : std::vector<Row>{
           {"running", R"({"success":true,"data":{"running":true}})", true},
           {"not running", R"({"success":true,"data":{"running":false}})", false},
           {"no data", R"({"success":true})", false},
           {"success false", R"({"success":false,"data":{"running":true}})", false},
           {"running of the wrong type", R"({"success":true,"data":{"running":1}})", false},
       }) {
    SCOPED_TRACE(row.title);
    FakeApi api({{"/api/v1/health", kHealthy}, {"/api/v1/client/status", {200, row.status}}});
    Supervisor m(fast_options(api.port()));
    EXPECT_EQ(m.get_core_status(), row.expected);
  }
  // This core claims a running client but fails its health check, so the claim must not even be
  // asked for.
  FakeApi sick({{"/api/v1/health", {200, R"({"success":false})"}},
                {"/api/v1/client/status", {200, R"({"success":true,"data":{"running":true}})"}}});
  Supervisor m(fast_options(sick.port()));
  EXPECT_FALSE(m.get_core_status());
  // The exact list proves that the status request was never sent.
  EXPECT_EQ(sick.requests(), std::vector<std::string>{"GET /api/v1/health"});
}

TEST(StopCoreClient, Table) {
  // `ok` and `logs_stopped` differ in the "nothing running" row: the call succeeds, but no client
  // was stopped, so that line must be absent.
  struct Row {
    const char* title;
    std::string stop;
    bool ok;
    std::string error;
    bool logs_stopped;
  };
  // The unreadable reply [1] is valid JSON, so it passes request_core_api and fails only when
  // stop_core_client reads it as a reply record.
  for (const auto& row : std::vector<Row>{
           {"stopped", R"({"success":true,"message":"Zarvex client stopped successfully"})", true,
            "", true},
           {"nothing running", R"({"success":false,"message":"No Zarvex client is running"})",
            true, "", false},
           {"refused", R"({"success":false,"message":"Failed to stop Zarvex client: x"})", false,
            R"({"code":"VPN_STOP_FAILED","message":"Failed to stop Zarvex client: x"})", false},
           {"refused without message", R"({"success":false})", false,
            R"({"code":"VPN_STOP_FAILED","message":""})", false},
           {"unreadable", R"([1])", false, "stop response parse failed: ", false},
       }) {
    SCOPED_TRACE(row.title);
    FakeApi api({{"/api/v1/health", kHealthy}, {"/api/v1/client/stop", {200, row.stop}}});
    Supervisor m(fast_options(api.port()));
    m.set_connection_id("id-1");
    testing::internal::CaptureStdout();
    auto stopped = m.stop_core_client();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bool(stopped), row.ok);
    if (!row.ok) {
      EXPECT_THAT(stopped.error(), HasSubstr(row.error));
    }
    // A failed stop keeps the id, because the tunnel may still be up; each success clears it.
    EXPECT_EQ(m.current_connection_id(), row.ok ? std::nullopt : std::optional<std::string>("id-1"));
    EXPECT_EQ(log.find("VPN 客户端已停止") != std::string::npos, row.logs_stopped);
    EXPECT_EQ(log.find("VPN 连接已断开") != std::string::npos, row.ok);
  }
}

TEST(StopCoreClient, NoCoreSendsNothingAndSucceeds) {
  // The health check fails here, so the stop request is skipped and only the id is cleared.
  Supervisor m(fast_options(free_port()));
  m.set_connection_id("id-1");
  EXPECT_TRUE(m.stop_core_client());
  EXPECT_EQ(m.current_connection_id(), std::nullopt);
}

TEST(StartCoreApi, ForeignHolderOfThePortWaitsTenTimesThenFails) {
  // This listener is neither a recorded core nor a held child, so the supervisor has no right to
  // end it and can only wait.
  Listener foreign;
  Supervisor m(fast_options(foreign.port()));
  testing::internal::CaptureStdout();
  auto started = m.start_core_api(nullptr);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), error_json("API_PORT_IN_USE", "port " + std::to_string(foreign.port()) +
                                                                " is in use and cannot be freed"));
  for (int n = 1; n <= 10; ++n) {
    EXPECT_THAT(log, HasSubstr("(" + std::to_string(n) + "/10)"));
  }
  EXPECT_THAT(log, ::testing::Not(HasSubstr("(11/10)")));
  EXPECT_THAT(log, HasSubstr("端口仍被占用，再次尝试清理 zarvex 进程..."));
}

TEST(StartCoreApi, FreePortWithoutProgramIsNotFound) {
  // A core in the working directory is never taken, under any of its names.
  const TempDir dir("qv-vpn-empty");
  // The files are real programs, so a lookup relative to the working directory would succeed; only
  // the rule about absolute paths keeps them out.
  for (const char* name : {"zarvex-client", "zarvex-client-windows.exe", "zarvex-client.exe"}) {
    std::filesystem::copy_file("/bin/true", dir / name);
  }
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Supervisor m(fast_options(free_port()));
  testing::internal::CaptureStdout();
  auto started = m.start_core_api(nullptr);
  const std::string log = testing::internal::GetCapturedStdout();
  // Put back before the assertion, which would otherwise leave the test early with the directory
  // still changed.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            R"({"code":"ZARVEX_NOT_FOUND","message":"找不到Windows (zarvex-client-windows.exe)平台的zarvex客户端程序"})");
  // No complaint about the port means the failure came from the program lookup and not from an
  // earlier step.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("端口仍被占用")));
}

TEST(FindCoreExecutable, ResourceDirectoryOfTheShell) {
  const TempDir dir("qv-vpn-res");
  std::filesystem::create_directories(dir / "resources/bin");
  // One letter of text is enough, as the lookup asks only for a regular file and does not run it.
  std::ofstream(dir / "resources/bin/zarvex-client-windows.exe") << "x";
  Supervisor m(fast_options(free_port()));
  AppHandle app = [&](std::string_view relative) -> records::Result<std::string> {
    return (dir / std::string(relative)).string();
  };
  EXPECT_EQ(*m.find_core_executable(&app), (dir / "resources/bin/zarvex-client-windows.exe").string());
  // A handle that fails adds no candidate. The search goes on without it and ends in the ordinary
  // not-found error.
  AppHandle lost = [](std::string_view) -> records::Result<std::string> {
    return records::fail("no resource directory");
  };
  EXPECT_FALSE(m.find_core_executable(&lost));
}

// The supervisor with a core program in `dir` that runs for `seconds` and never answers.
CoreOptions mute_core(const TempDir& dir, int seconds) {
  const auto script = dir / "mute-core";
  // exec lets sleep take the shell's place under the same process id, so killing the child leaves
  // no orphan behind. The script ignores the "-port" arguments it is given.
  std::ofstream(script) << "#!/bin/sh\nexec sleep " << seconds << "\n";
  // The kernel runs a script only if its execute bit is set, and a file made by a stream has none.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  CoreOptions o = fast_options(free_port());
  o.program = script.string();
  return o;
}

TEST(StartCoreApi, ProgramThatNeverAnswersTimesOut) {
  const TempDir dir("qv-vpn-mute");
  // Nothing listens on the port, so the health polls are refused quickly and the start ends by
  // running out of polls.
  Supervisor m(mute_core(dir, 2));
  testing::internal::CaptureStdout();
  auto started = m.start_core_api(nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(started.error(), R"({"code":"API_TIMEOUT","message":"zarvex api start timeout"})");
}

TEST(FindCoreExecutable, OnlyAnAbsoluteProgram) {
  const TempDir dir("qv-vpn-find");
  std::filesystem::copy_file("/bin/true", dir / "core");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  CoreOptions relative = fast_options(free_port());
  // The file does exist in the working directory, so a refusal can only come from the path being
  // relative.
  relative.program = "core";
  // Kept as a plain bool so that the directory is restored before anything is checked.
  const bool found_relative = bool(Supervisor(relative).find_core_executable(nullptr));
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(found_relative);
  // The same file under its full path is found, which rules out a problem with the file itself.
  CoreOptions absolute = relative;
  absolute.program = (dir / "core").string();
  EXPECT_EQ(*Supervisor(absolute).find_core_executable(nullptr), absolute.program);
}

// True while `pid` runs (a zombie counts as ended).
bool running(pid_t pid) {
  auto info = platform::read_process(pid);
  // A zombie is still listed under its id but no longer has an executable, so an empty path tells
  // it apart.
  return info && !info->exe.empty();
}

TEST(KillLeftoverCores, OnlyTheCoreOurEarlierRunRecorded) {
  const TempDir dir("qv-vpn-kill");
  // Lets every user enter the directory and run the copies; without it the process started below
  // as another user could not reach its program.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  const auto core = dir / "zarvex-client";
  const auto namesake = dir / "other-zarvex-client";  // a name like ours, another program
  // Binary copies are used and not scripts, because the match is on the executable the kernel
  // reports, which for a script is its interpreter.
  std::filesystem::copy_file("/bin/sleep", core);
  std::filesystem::copy_file("/bin/sleep", namesake);
  auto recorded = CoreChild::start(core.string(), {"30"});
  auto unrecorded = CoreChild::start(core.string(), {"30"});  // our program, not our run's
  auto named_alike = CoreChild::start(namesake.string(), {"30"});
  ASSERT_TRUE(recorded && unrecorded && named_alike);
  // Our program run by another user, recorded as ours: only root can make one here.
  std::optional<CoreChild> foreign;
  if (::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv")) {
    auto started = CoreChild::start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                                         "--clear-groups", core.string(), "30"});
    ASSERT_TRUE(started);
    foreign = std::move(*started);
    // setpriv changes user and then becomes the core under the same id, so the executable is
    // watched for up to 200 × 10 ms = 2 seconds.
    for (int i = 0; i < 200; ++i) {  // until setpriv has become our program
      auto info = platform::read_process(foreign->pid());
      if (info && info->exe == core.string()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without the other user id, sparing this process later would prove nothing.
    ASSERT_EQ(platform::read_process(foreign->pid())->uid, 65534u);
  } else {
    std::cout << "another user's process is not tried: this test is not run as root\n";
  }

  CoreOptions o = fast_options(free_port());
  o.program = core.string();
  o.core_record = (dir / "state" / "core-process").string();
  // Writes the record an earlier run would have left. A shift of 0 gives the true start time, and
  // 1 makes it wrong by the smallest step. It is called before each attempt, because a cleanup
  // removes the file.
  const auto record = [&](pid_t pid, std::int64_t start_shift) {
    const auto start = static_cast<std::int64_t>(platform::read_process(pid)->start_time);
    std::filesystem::create_directories(dir / "state");
    // The stream is a temporary and closes at the end of the statement, so the record is complete
    // before the cleanup reads it.
    std::ofstream(o.core_record) << pid << ' ' << start + start_shift << '\n';
  };
  // This supervisor holds no child of its own; the processes belong to the test, just as an
  // earlier run's core would.
  Supervisor m(o);
  const auto kill_leftovers = [&] {
    testing::internal::CaptureStdout();
    m.kill_leftover_cores();
    return testing::internal::GetCapturedStdout();
  };
  // A record whose process has another start time names a process that reused the id: spared.
  record(recorded->pid(), 1);
  // An empty log means that the process was not even reported as found, let alone killed.
  EXPECT_EQ(kill_leftovers(), "");
  EXPECT_TRUE(running(recorded->pid()));
  EXPECT_FALSE(std::filesystem::exists(o.core_record));  // a stale record goes
  if (foreign) {
    // Id, start time and program all match here, so only the user ids can spare it.
    record(foreign->pid(), 0);
    EXPECT_EQ(kill_leftovers(), "");
    EXPECT_TRUE(running(foreign->pid()));
  }
  // User, id and start time match here, and only the executable's path differs.
  record(named_alike->pid(), 0);
  EXPECT_EQ(kill_leftovers(), "");

  // Now everything matches, and this one must go.
  record(recorded->pid(), 0);
  const std::string log = kill_leftovers();
  EXPECT_THAT(log, HasSubstr("发现残留的 zarvex 进程: PID=" + std::to_string(recorded->pid()) +
                             ", Name=zarvex-client"));
  EXPECT_THAT(log, HasSubstr("已清理 zarvex 进程: PID=" + std::to_string(recorded->pid())));
  EXPECT_THAT(log, HasSubstr("清理了 1 个残留的 zarvex 进程"));
  // The test is the parent of these processes, so it has to reap the killed one itself.
  EXPECT_TRUE(recorded->wait());
  // The unrecorded core runs the same program as the same user and must still be alive: the record
  // picks one process, not every copy.
  for (CoreChild* spared : {&*unrecorded, &*named_alike, foreign ? &*foreign : nullptr}) {
    if (spared == nullptr) continue;
    EXPECT_TRUE(running(spared->pid())) << spared->pid();
    (void)spared->kill();
    (void)spared->wait();
  }
}

TEST(KillLeftoverCores, ARestartRecordsTheCoreItStarts) {
  const TempDir dir("qv-vpn-record");
  CoreOptions o = mute_core(dir, 30);
  // A pause of 1 ms keeps the 30 failing polls short.
  o.health_poll = std::chrono::milliseconds(1);
  o.core_record = (dir / "core-process").string();
  Supervisor m(o);
  testing::internal::CaptureStdout();
  (void)m.start_core_api(nullptr);  // never answers: recorded all the same
  testing::internal::GetCapturedStdout();
  const auto held = m.held_core();
  ASSERT_TRUE(held);
  std::ifstream file(o.core_record);
  pid_t pid = 0;
  std::uint64_t start = 0;
  // The core sleeps for 30 seconds so that it is still running here and its start time can be
  // compared with the file. The exec inside the script changes neither its id nor its start time.
  ASSERT_TRUE(file >> pid >> start);
  EXPECT_EQ(pid, held->pid);
  EXPECT_EQ(start, platform::read_process(held->pid)->start_time);
  // Ends the sleeping child now, so that it does not outlive the test.
  m.end_core_process(held->serial);
}

TEST(EnsureCoreApi, NeverRestartsUnderATunnelOfOurs) {
  const TempDir dir("qv-vpn-ensure");
  CoreOptions o = mute_core(dir, 30);  // a core that does not answer
  o.health_poll = std::chrono::milliseconds(1);
  Supervisor m(o);
  m.set_connection_id("ours");
  auto ensured = m.ensure_core_api(nullptr);
  ASSERT_FALSE(ensured);
  // The code must be that of the health check. A restart of this mute core would have ended in
  // API_TIMEOUT instead.
  EXPECT_THAT(ensured.error(), HasSubstr("API_HEALTH_CHECK_FAILED"));
  EXPECT_FALSE(m.held_core());  // nothing was started
}

TEST(HeldCore, EndingTheHeldChildOnlyByItsNumber) {
  const TempDir dir("qv-vpn-held");
  CoreOptions o = mute_core(dir, 30);
  o.health_poll = std::chrono::milliseconds(1);
  Supervisor m(o);
  EXPECT_FALSE(m.held_core());
  testing::internal::CaptureStdout();
  (void)m.start_core_api(nullptr);  // never answers: held all the same
  // The copy keeps the first start's number and id for the comparisons below, after the supervisor
  // has moved on to a second child.
  const auto first = m.held_core();
  ASSERT_TRUE(first);
  (void)m.start_core_api(nullptr);  // ends the first, holds a second
  testing::internal::GetCapturedStdout();
  const auto second = m.held_core();
  ASSERT_TRUE(second);
  // Numbers are compared and not process ids, since the kernel may give an old id to a new
  // process.
  EXPECT_NE(second->serial, first->serial);
  // The second start has to end the first child through the held handle: the running executable is
  // sleep and not the script, so a record could not match it.
  EXPECT_FALSE(running(first->pid));
  m.end_core_process(first->serial);  // an older number: the second is left alone
  EXPECT_TRUE(running(second->pid));
  // The current number ends the child and leaves nothing held, as before the first start.
  m.end_core_process(second->serial);
  EXPECT_FALSE(m.held_core());
  EXPECT_FALSE(running(second->pid));
}

}  // namespace
}  // namespace quorvane::core_supervisor
