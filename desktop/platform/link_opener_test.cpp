// Opening a link: the handler the desktop names as default for the scheme (a stand-in browser
// registered through a mimeapps.list of this test's own) is started and not waited for.
#include "desktop/platform/link_opener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/platform/xdg.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::platform {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // written to the end
  return std::filesystem::exists(path);
}

TEST(OpenWithDefaultHandler, StartsTheDefaultBrowserAndDoesNotWaitForIt) {
  TempDir home("qv-link");
  // GIO reads these once per process: this is the only test here that uses it.
  ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  ScopedEnv system("XDG_DATA_DIRS", (home / "none").string());
  const auto apps = home / "data/applications";
  std::filesystem::create_directories(apps);
  // A browser that stays open, says something on both streams and notes what it was given.
  const auto browser = home / "browser";
  std::ofstream(browser) << "#!/bin/sh\n"
                         << "echo \"$$\" > " << (home / "pid.tmp") << "\n"
                         << "umask > " << (home / "umask") << "\n"
                         << "out=$(readlink /proc/$$/fd/1); echo \"$out\" > " << (home / "stdout")
                         << "\n"
                         << "printf '%s' \"$1\" > " << (home / "url") << "\n"
                         << "echo chatter; echo more chatter >&2\n"
                         << "mv " << (home / "pid.tmp") << " " << (home / "pid") << "\n"
                         << "exec sleep 30\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  std::ofstream(apps / "standin-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(apps / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=standin-browser.desktop\n"
      << "x-scheme-handler/https=standin-browser.desktop\n";

  const mode_t mask = ::umask(022);
  keep_new_files_private();
  const std::string url = "https://example.test/a b?q=1&r=\"2\"";
  const auto began = std::chrono::steady_clock::now();
  auto opened = open_with_default_handler(url);
  const auto took = std::chrono::steady_clock::now() - began;
  ::umask(mask);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_LT(took, 1s);

  ASSERT_TRUE(wait_for_file(home / "pid"));
  const pid_t pid = std::stoi(read_file(home / "pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the browser keeps running";
  EXPECT_EQ(read_file(home / "url"), url);
  EXPECT_EQ(read_file(home / "stdout"), "/dev/null\n");
  EXPECT_EQ(read_file(home / "umask"), "0022\n") << "the browser gets the user's own file mask";
  ::kill(pid, SIGKILL);

  // No handler for the scheme and no xdg-open on the way: the error is the system's.
  ScopedEnv path("PATH", (home / "none").string());
  auto refused = open_with_default_handler("tel:+100");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("xdg-open"), std::string::npos) << refused.error();
}

TEST(PrivateDirectory, MadeAndKeptForTheUserAlone) {
  TempDir home("qv-xdg");
  const auto base = home / "share/deeper";
  auto made = private_directory(base.string());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (base / "quorvane").string());
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // parents made on the way too
  ::chmod(made->c_str(), 0755);
  ASSERT_TRUE(private_directory(base.string()));
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
  ScopedEnv user("HOME", home.path().string());
  EXPECT_EQ(xdg_data_home(), (home / ".local/share").string());
  ScopedEnv cache("XDG_CACHE_HOME", (home / "c").string());
  EXPECT_EQ(xdg_cache_home(), (home / "c").string());
}

}  // namespace
}  // namespace quorvane::platform
