/*
 * Runs the switches' command lines, prints their messages, and holds the verified restore shared
 * by the tool-based switches, which supply restore and the still-on check themselves.
 */
#include "desktop/system_proxy/switch_tools.hpp"

#include <iostream>
#include <mutex>

namespace quorvane::system_proxy {
namespace {

bool is_windows_tool(std::string_view program) {
  return program == "reg" || program == "rundll32.exe" || program == "powershell.exe";
}

}  // namespace

// With windows_tools_dir "/t", "reg" runs as "/t/reg"; "networksetup" keeps its bare name.
records::Result<platform::ProcessOutput> SwitchTools::run(const CommandLine& command) const {
  std::string program = command.program;
  if (is_windows_tool(program) && !windows_tools_dir.empty()) {
    program = windows_tools_dir + "/" + program;
  }
  return platform::run_process(program, command.args);
}

void SwitchTools::print(std::string_view line) const {
  if (print_line) {
    print_line(line);
    return;
  }
  // Static, so that all SwitchTools copies share it and their lines do not mix.
  static std::mutex stdout_mutex;
  std::lock_guard lock(stdout_mutex);
  std::cout << line << '\n' << std::flush;
}

records::Result<void> ToolProxySwitch::restore_and_verify() {
  if (auto restored = restore(); !restored) return restored;
  // Forgotten before the check: even if forcing off fails below, the next restore finds nothing
  // saved and switches off.
  saved_.forget();
  tools_.print("验证" + std::string(platform_) + "代理是否已清理...");
  const auto switch_off = command_if_still_on();
  if (!switch_off) {
    tools_.print("代理已正确禁用");
    return {};
  }
  tools_.print("警告: 代理仍然启用，尝试强制禁用...");
  auto off = tools_.run(*switch_off);
  if (!off) return records::fail("强制禁用代理失败: " + off.error());
  if (!off->success()) return records::fail("强制禁用代理失败");
  after_forcing_off();
  tools_.print("已强制禁用代理");
  return {};
}

}  // namespace quorvane::system_proxy
