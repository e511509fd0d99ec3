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
    : settings_(std::move(settings)), saved_settings_(std::make_shared<SavedSlot>()) {
  if (settings_.branch == ProxyBranch::linux_desktop) {
    LinuxSwitchOptions options = settings_.linux_desktop;
    if (options.own_proxy.host.empty()) {
      options.own_proxy = {"127.0.0.1", static_cast<std::uint16_t>(settings::kHttpProxyPort)};
    }
    if (!options.print) options.print = [this](std::string_view line) { print(line); };
    linux_desktop_ = std::make_unique<LinuxProxySwitch>(std::move(options));
  }
}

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

Result<ProxyOutcome> ProxySwitch::set_system_proxy(std::string_view host, std::uint16_t port) {
  std::lock_guard lock(switch_on_mutex_);
  if (closing_) return records::fail("程序正在退出，系统代理未更改");
  if (linux_desktop_) return linux_desktop_->switch_on({std::string(host), port});
  auto set = settings_.branch == ProxyBranch::macos ? set_macos_system_proxy(host, port)
                                                    : set_windows_system_proxy(host, port);
  if (!set) return records::fail(std::move(set).error());
  return ProxyOutcome::set;
}

void ProxySwitch::refuse_switch_on() {
  std::lock_guard lock(switch_on_mutex_);
  closing_ = true;
}

Result<void> ProxySwitch::restore_system_proxy() {
  if (linux_desktop_) return linux_desktop_->restore();
  return settings_.branch == ProxyBranch::macos ? restore_macos_system_proxy()
                                                : restore_windows_system_proxy();
}

Result<void> ProxySwitch::restore_and_verify_system_proxy() {
  if (linux_desktop_) return linux_desktop_->restore_and_verify();
  return restore_and_verify_windows_system_proxy();
}

void ProxySwitch::force_proxy_off() {
  if (linux_desktop_) return linux_desktop_->force_off();
  force_windows_proxy_off();
}

std::string ProxySwitch::print_proxy_status() {
  if (linux_desktop_) return linux_desktop_->print_status();
  return print_windows_proxy_status();
}

Recovery ProxySwitch::recover_after_crash() {
  if (linux_desktop_) return linux_desktop_->recover_after_crash();
  return {};
}

ProxySwitch& proxy_switch_global() {
  static ProxySwitch manager;
  return manager;
}

}  // namespace quorvane::system_proxy
