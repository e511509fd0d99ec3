// The session clipboard through stand-in xclip and wl-paste tools put first on PATH.
#include "desktop/platform/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/testing/temp_dir.hpp"

namespace quorvane::platform {
namespace {

class SessionClipboard : public ::testing::Test {
 protected:
  // A tool that prints its arguments' check and the text, or fails like an empty clipboard.
  void tool(const std::string& name, const std::string& script) {
    const std::string path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    chmod(path.c_str(), 0755);
  }
  testing_support::TempDir dir_{"qv-clipboard"};
  testing_support::ScopedEnv path_{"PATH", testing_support::path_with(dir_.path())};
  testing_support::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  testing_support::ScopedEnv x11_{"DISPLAY", std::nullopt};
};

TEST_F(SessionClipboard, ReadsX11ThroughXclip) {
  tool("xclip", R"([ "$*" = "-o -selection clipboard" ] || exit 9; printf ' eyJxZCI6IkEifQ==\n')");
  setenv("DISPLAY", ":0", 1);
  auto text = system_clipboard()->read_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, " eyJxZCI6IkEifQ==\n");
}

TEST_F(SessionClipboard, WaylandComesFirst) {
  tool("xclip", "echo x11");
  tool("wl-paste", R"([ "$1" = "--no-newline" ] || exit 9; printf wayland)");
  setenv("DISPLAY", ":0", 1);
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(*system_clipboard()->read_text(), "wayland");
}

TEST_F(SessionClipboard, NoTextNoToolOrNoSessionIsAFailure) {
  EXPECT_FALSE(system_clipboard()->read_text());  // no session
  setenv("DISPLAY", ":0", 1);
  tool("xclip", "echo 'Error: target STRING not available' >&2; exit 1");
  EXPECT_FALSE(system_clipboard()->read_text());
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);  // wl-paste is not installed here
  setenv("PATH", dir_.path().c_str(), 1);
  EXPECT_FALSE(system_clipboard()->read_text());
}

}  // namespace
}  // namespace quorvane::platform
