#include "desktop/system_proxy/switch_tools.hpp"

#include <iostream>
#include <mutex>

namespace quorvane::system_proxy {
namespace {

bool is_windows_tool(std::string_view program) {
  return program == "reg" || program == "rundll32.exe" || program == "powershell.exe";
}

}  // namespace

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
  static std::mutex stdout_mutex;
  std::lock_guard lock(stdout_mutex);
  std::cout << line << '\n' << std::flush;
}

}  // namespace quorvane::system_proxy
