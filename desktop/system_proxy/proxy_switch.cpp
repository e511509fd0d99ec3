#include "desktop/system_proxy/proxy_switch.hpp"

#include <iostream>

#include "desktop/settings.hpp"

namespace quorvane::system_proxy {
namespace {

void print_to_stdout(std::string_view line) {
  static std::mutex stdout_mutex;
  std::lock_guard lock(stdout_mutex);
  std::cout << line << '\n' << std::flush;
}

bool is_windows_tool(std::string_view program) {
  return program == "reg" || program == "rundll32.exe" || program == "powershell.exe";
}

}  // namespace

ProxyToolSettings default_proxy_tool_settings() {
  ProxyToolSettings s;
  s.windows_tools_dir = settings::kWindowsToolsDir;
  return s;
}

ProxySwitch::ProxySwitch(ProxyToolSettings settings)
    : settings_(std::move(settings)), saved_settings_(std::make_shared<SavedSlot>()) {}

Result<platform::ProcessOutput> run_system_tool(const CommandLine& command,
                                                const ProxyToolSettings& settings) {
  std::string program = command.program;
  if (is_windows_tool(program) && !settings.windows_tools_dir.empty()) {
    program = settings.windows_tools_dir + "/" + program;
  }
  return platform::run_process(program, command.args);
}

Result<platform::ProcessOutput> ProxySwitch::run(const CommandLine& command) {
  return run_system_tool(command, settings_);
}

void ProxySwitch::print(std::string_view line) {
  if (settings_.print_line) {
    settings_.print_line(line);
  } else {
    print_to_stdout(line);
  }
}

std::optional<SavedProxySettings> ProxySwitch::saved_settings() const {
  std::lock_guard lock(saved_settings_->mutex);
  return saved_settings_->value;
}

// A second switch-on before a restore would read the client's own settings; saving those
// would lose the user's for good, so the first saved value stays until it is restored.
void ProxySwitch::save_unless_held(SavedProxySettings settings) {
  std::lock_guard lock(saved_settings_->mutex);
  if (!saved_settings_->value) saved_settings_->value = std::move(settings);
}

Result<void> ProxySwitch::set_system_proxy(std::string_view host, std::uint16_t port) {
#if defined(__APPLE__)
  return set_macos_system_proxy(host, port);
#else
  return set_windows_system_proxy(host, port);
#endif
}

Result<void> ProxySwitch::restore_system_proxy() {
#if defined(__APPLE__)
  return restore_macos_system_proxy();
#else
  return restore_windows_system_proxy();
#endif
}

ProxySwitch& proxy_switch_global() {
  static ProxySwitch manager;
  return manager;
}

}  // namespace quorvane::system_proxy
