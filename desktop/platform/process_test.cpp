/*
 * Exercises the process functions against real children such as /bin/sh, cat and sleep. The
 * run_process tests check captured output, exit codes and error texts; the others start a long
 * sleep, look at it through /proc, a handle or a signal, then kill and reap it. That order
 * matters, because a killed child remains a zombie that keeps its id until a wait collects it, so
 * the checks that a process is gone come after the wait.
 */
#include "desktop/platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace quorvane::platform {
namespace {

// The trailing "sh" fills $0, so `extra` starts at $1 in the script. A run that fails is recorded
// as a test failure and yields a default ProcessOutput, whose exit code is -1.
ProcessOutput run_sh(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = run_process("/bin/sh", args);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : ProcessOutput{};
}

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
  auto out = run_sh("printf 'to out'; printf 'to err' >&2; exit 3");
  EXPECT_EQ(out.stdout_text, "to out");
  EXPECT_EQ(out.stderr_text, "to err");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_FALSE(out.success());
  EXPECT_TRUE(run_sh("true").success());
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
  // The program's name is found on PATH; nothing in an argument is expanded or split.
  auto r = run_process("printf", {"[%s]", "$HOME", "a  b", "*", "; rm -rf /", ""});
  ASSERT_TRUE(r) << r.error();
  // printf repeats its format for each remaining argument, so each one appears in its own
  // brackets; the final [] shows that an empty argument is passed on too.
  EXPECT_EQ(r->stdout_text, "[$HOME][a  b][*][; rm -rf /][]");
}

TEST(RunProcess, ChildReadsNothingAndInheritsOnlyTheStandardDescriptors) {
  // Without arguments cat copies its input until end of file, so it ends at once only if stdin has
  // nothing to give.
  auto r = run_process("cat", {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_TRUE(r->success());

  // A descriptor of ours without close-on-exec stays with us.
  const int inheritable = dup(STDIN_FILENO);
  // dup returns the lowest free number, which is 3 or more while the standard three are open, and
  // the copy does not have close-on-exec set.
  ASSERT_GE(inheritable, 3);
  auto seen = run_sh("for n in 0 1 2 $1; do test -e /proc/$$/fd/$n && printf '%s ' $n; done; :",
                     {std::to_string(inheritable)});
  close(inheritable);
  EXPECT_EQ(seen.stdout_text, "0 1 2 ");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotStall) {
  // Both amounts exceed a pipe's usual 64 KiB, so reading one stream to its end before the other
  // would leave the child blocked on a full pipe. The 700005 is 700000 zero bytes plus the five of
  // "done" and its newline.
  auto out = run_sh("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; echo done >&2");
  EXPECT_EQ(out.stdout_text.size(), 1000000u);
  EXPECT_EQ(out.stderr_text.size(), 700005u);
}

TEST(RunProcess, FailureTexts) {
  auto missing = run_process("/nonexistent/qv-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto on_path = run_process("qv-no-such-tool-on-path", {});
  ASSERT_FALSE(on_path);
  EXPECT_EQ(on_path.error(), "No such file or directory (os error 2)");

  // A signal is a run with exit code -1, not a failure to run.
  auto killed = run_sh("kill -9 $$");
  EXPECT_EQ(killed.exit_code, -1);
}

TEST(RunProcess, TimeoutKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process("sleep", {"10"}, RunOptions{std::chrono::milliseconds(200)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 200 ms");
  // Far below the child's ten seconds, yet with slack for a busy machine.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Processes, ListsAndKillsByIdAndName) {
  pid_t child = 0;
  char sleep_name[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

  auto listed = list_processes();
  auto self = std::find_if(listed.begin(), listed.end(),
                           [](const ProcessInfo& p) { return p.pid == getpid(); });
  ASSERT_NE(self, listed.end());
  // This name has 16 characters and the kernel's short name holds at most 15, so a full match
  // means it came from the exe link.
  EXPECT_EQ(self->name, "qv_platform_test");
  auto found = std::find_if(listed.begin(), listed.end(),
                            [&](const ProcessInfo& p) { return p.pid == child; });
  ASSERT_NE(found, listed.end());
  EXPECT_EQ(found->name, "sleep");

  ASSERT_TRUE(kill_process(child));
  int status = 0;
  // Until this wait the zombie still owns the id, and the second kill_process below would find it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  auto gone = kill_process(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such process (os error 3)");
}

// The first value of a /proc/<pid>/status line, or "".
std::string status_field(pid_t pid, const std::string& name) {
  // If the process is gone the stream fails to open, the loop does not run and "" is returned.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":"))
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "";
}

TEST(StartDetached, OwnSessionNoBlockedSignalsNoPathLookup) {
  // Whatever this thread blocks, the child starts with nothing blocked.
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A signal mask survives fork and exec, so SIGUSR1 would show up in the child's SigBlk if
  // start_detached did not clear it. The old mask is restored before the first assertion that
  // could leave the test.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  auto child = start_detached("/bin/sleep", {"30"});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(child) << child.error();
  // A session leader's session id is its own process id.
  EXPECT_EQ(getsid(*child), *child);
  EXPECT_EQ(status_field(*child, "SigBlk"), "0000000000000000");
  ASSERT_TRUE(kill_process(*child));
  ASSERT_TRUE(wait_process(*child));
  EXPECT_FALSE(wait_process(*child));  // reaped once

  auto by_name = start_detached("sleep", {"30"});  // run as named: not looked up on PATH
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), "No such file or directory (os error 2)");
}

TEST(KillIf, OnlyAProcessThatPassesTheCheckIsEnded) {
  auto child = start_detached("/bin/sleep", {"30"});
  ASSERT_TRUE(child) << child.error();
  auto spared = kill_if(*child, [](const ProcessInfo&) { return false; });
  ASSERT_TRUE(spared) << spared.error();
  EXPECT_FALSE(*spared);
  EXPECT_EQ(::kill(*child, 0), 0);  // still running

  ProcessInfo seen;
  auto hit = kill_if(*child, [&](const ProcessInfo& p) {
    seen = p;
    return true;
  });
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_TRUE(*hit);
  EXPECT_EQ(seen.pid, *child);
  // The exe link names the real file, so symbolic links in /bin/sleep's path must be resolved
  // before comparing.
  EXPECT_EQ(seen.exe, std::filesystem::canonical("/bin/sleep").string());
  EXPECT_EQ(seen.uid, ::getuid());
  EXPECT_EQ(seen.euid, ::geteuid());
  int status = 0;
  ASSERT_EQ(waitpid(*child, &status, 0), *child);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Gone (and reaped): nothing to hit, whatever the check says.
  auto gone = kill_if(*child, [](const ProcessInfo&) { return true; });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(ProcessHandle, BecomesReadableWhenTheProcessEnds) {
  auto child = start_detached("/bin/sleep", {"30"});
  ASSERT_TRUE(child) << child.error();
  auto handle = open_process_handle(*child);
  ASSERT_TRUE(handle) << handle.error();
  pollfd running{handle->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&running, 1, 0), 0);
  ASSERT_TRUE(kill_process(*child));
  pollfd ended{handle->get(), POLLIN, 0};
  // The kill takes effect asynchronously, hence the wait of up to five seconds. The handle turns
  // readable while the child is still an unreaped zombie.
  EXPECT_EQ(::poll(&ended, 1, 5000), 1);
  ASSERT_TRUE(wait_process(*child));
  EXPECT_FALSE(open_process_handle(*child));
}

}  // namespace
}  // namespace quorvane::platform
