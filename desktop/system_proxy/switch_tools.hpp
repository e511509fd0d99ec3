// How the Windows and macOS switches run their tools and say what they did.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/platform/process.hpp"
#include "desktop/records/result.hpp"
#include "desktop/system_proxy/tool_commands.hpp"

namespace quorvane::system_proxy {

struct SwitchTools {
  // Where "reg", "rundll32.exe" and "powershell.exe" are run from; empty: found on PATH.
  std::string windows_tools_dir;
  // Receives each status line the switch prints; standard output when empty.
  std::function<void(std::string_view)> print_line;
  // The pause after a refresh, for the settings to reach running programs.
  std::chrono::milliseconds refresh_pause{100};

  // The Windows tools from windows_tools_dir, the others from PATH; waited for, output
  // captured.
  records::Result<platform::ProcessOutput> run(const CommandLine& command) const;
  void print(std::string_view line) const;
};

}  // namespace quorvane::system_proxy
