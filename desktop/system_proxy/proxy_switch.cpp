#include "desktop/system_proxy/proxy_switch.hpp"

#include <cstdio>
#include <iostream>
#include <thread>

#include "desktop/settings.hpp"
#include "desktop/text/utf8.hpp"

namespace quorvane::system_proxy {
namespace {

using records::fail;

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

Result<std::string> ProxySwitch::query_registry_value(std::string_view key, std::string_view name) {
  auto ran = run(reg_query(key, name));
  if (!ran) return fail("查询注册表失败: " + ran.error());
  if (!ran->success()) return fail("注册表查询失败");
  auto data = find_registry_value(ran->stdout_text, name);
  if (!data) return fail("未找到注册表值");
  return std::move(*data);
}

void ProxySwitch::refresh_proxy_settings() {
  for (const auto& command : wininet_refresh_commands()) (void)run(command);
  std::this_thread::sleep_for(settings_.refresh_pause);
}

std::string ProxySwitch::print_proxy_status() {
  print("=== 检查Windows代理状态 ===");
  bool enabled = false;
  if (auto data = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyEnable")) {
    print("ProxyEnable: " + *data);
    enabled = reads_as_enabled(*data);
  } else {
    print("无法读取ProxyEnable: " + data.error());
  }
  std::string server = "未设置";
  if (auto data = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyServer")) {
    print("ProxyServer: " + *data);
    server = std::move(*data);
  } else {
    print("无法读取ProxyServer: " + data.error());
  }
  std::string status = proxy_status_text(enabled, server);
  print("========================");
  return status;
}

Result<void> ProxySwitch::set_system_proxy(std::string_view host, std::uint16_t port) {
#if defined(__APPLE__)
  return set_macos_system_proxy(host, port);
#else
  auto enable = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyEnable");
  if (!enable) return fail(std::move(enable).error());
  SavedProxySettings saved;
  saved.proxy_enable = reads_as_enabled(*enable);
  if (auto server = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyServer")) {
    saved.proxy_server = std::move(*server);
  }
  if (auto bypass = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyOverride")) {
    saved.proxy_override = std::move(*bypass);
  }
  save_unless_held(std::move(saved));

  const std::string proxy = std::string(host) + ":" + std::to_string(port);
  auto server = run(reg_add(INTERNET_SETTINGS_KEY, "ProxyServer", "REG_SZ", proxy));
  if (!server) return fail("设置代理服务器失败: " + server.error());
  if (!server->success()) return fail("设置Windows代理服务器失败");

  auto on = run(reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", "1"));
  if (!on) return fail("启用代理失败: " + on.error());
  if (!on->success()) return fail("启用Windows代理失败");

  (void)run(reg_add(INTERNET_SETTINGS_KEY, "ProxyOverride", "REG_SZ", PROXY_BYPASS_LIST));
  refresh_proxy_settings();
  print("Windows系统代理已设置为: " + proxy);
  return {};
#endif
}

Result<void> ProxySwitch::restore_system_proxy() {
#if defined(__APPLE__)
  return restore_macos_system_proxy();
#else
  const auto saved = saved_settings();
  if (!saved) {
    auto off = run(reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", "0"));
    if (!off) return fail("禁用代理失败: " + off.error());
    if (!off->success()) return fail("禁用Windows代理失败");
    // Nothing saved: the values can only be cleared where they are the ones this client
    // writes (left by a run that ended without its restore). A user's own proxy server and
    // bypass list are theirs to keep. Deleting a value that does not exist fails; that is
    // fine here.
    const std::string own_server = "127.0.0.1:" + std::to_string(settings::kHttpProxyPort);
    auto clear_if_own = [&](std::string_view name, std::string_view own) {
      auto current = query_registry_value(INTERNET_SETTINGS_KEY, name);
      if (current && *current != own) return;
      (void)run(reg_delete(INTERNET_SETTINGS_KEY, name));
    };
    clear_if_own("ProxyServer", own_server);
    clear_if_own("ProxyOverride", PROXY_BYPASS_LIST);
    refresh_proxy_settings();
    print("Windows系统代理已禁用并清空配置");
    return {};
  }

  auto enable = run(reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD",
                            saved->proxy_enable ? "1" : "0"));
  if (!enable) return fail("恢复代理启用状态失败: " + enable.error());
  if (!enable->success()) return fail("恢复Windows代理启用状态失败");

  if (saved->proxy_server) {
    auto server = run(reg_add(INTERNET_SETTINGS_KEY, "ProxyServer", "REG_SZ", *saved->proxy_server));
    if (!server) return fail("恢复代理服务器失败: " + server.error());
    if (!server->success()) return fail("恢复Windows代理服务器失败");
  } else {
    (void)run(reg_delete(INTERNET_SETTINGS_KEY, "ProxyServer"));
  }
  if (saved->proxy_override) {
    (void)run(reg_add(INTERNET_SETTINGS_KEY, "ProxyOverride", "REG_SZ", *saved->proxy_override));
  } else {
    (void)run(reg_delete(INTERNET_SETTINGS_KEY, "ProxyOverride"));
  }
  refresh_proxy_settings();
  print("Windows系统代理已恢复到原始状态");
  return {};
#endif
}

Result<void> ProxySwitch::restore_and_verify_system_proxy() {
  if (auto restored = restore_system_proxy(); !restored) return restored;
  {
    std::lock_guard lock(saved_settings_->mutex);
    saved_settings_->value.reset();
  }
  print("验证Windows代理是否已清理...");
  auto enable = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyEnable");
  if (!enable || !reads_as_enabled(*enable)) {
    print("代理已正确禁用");
    return {};
  }
  print("警告: 代理仍然启用，尝试强制禁用...");
  auto off = run(reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", "0"));
  if (!off) return fail("强制禁用代理失败: " + off.error());
  if (!off->success()) return fail("强制禁用代理失败");
  refresh_proxy_settings();
  print("已强制禁用代理");
  return {};
}

Result<std::string> ProxySwitch::find_macos_network_service() {
  auto route = run(route_get_default());
  if (!route) return fail("获取默认路由失败: " + route.error());
  if (route->success()) {
    if (auto interface = default_route_interface(route->stdout_text)) {
      auto ports = run(networksetup({"-listallhardwareports"}));
      if (!ports) return fail("获取硬件端口失败: " + ports.error());
      if (!ports->success()) return fail("获取硬件端口失败");
      if (auto service = hardware_port_of(ports->stdout_text, *interface)) return *service;
      return fail("无法找到接口 " + *interface + " 对应的服务名");
    }
  }
  auto services = run(networksetup({"-listallnetworkservices"}));
  if (!services) return fail("获取网络服务列表失败: " + services.error());
  if (!services->success()) return fail("获取网络服务列表失败");
  if (auto service = pick_network_service(services->stdout_text)) return *service;
  return fail("未找到有效的网络服务");
}

Result<void> ProxySwitch::disable_macos_proxy() {
  auto service = find_macos_network_service();
  if (!service) return fail(std::move(service).error());
  auto off = run(networksetup({"-setsocksfirewallproxystate", *service, "off"}));
  if (!off) return fail("禁用macOS代理失败: " + off.error());
  if (!off->success())
    return fail("禁用macOS代理失败: " + text::decode_utf8_lossy(off->stderr_text));
  print("macOS系统代理已禁用");
  return {};
}

Result<void> ProxySwitch::set_macos_system_proxy(std::string_view host, std::uint16_t port) {
  auto service = find_macos_network_service();
  if (!service) return fail(std::move(service).error());
  const CommandLine query = networksetup({"-getsocksfirewallproxy", *service});
  SavedProxySettings saved;
  if (auto state = run(query); state && state->success()) {
    saved.proxy_enable = socks_proxy_enabled(state->stdout_text);
  }
  if (saved.proxy_enable) {
    if (auto state = run(query); state && state->success()) {
      saved.proxy_server = socks_proxy_server(state->stdout_text);
    }
  }
  save_unless_held(std::move(saved));

  service = find_macos_network_service();
  if (!service) return fail(std::move(service).error());
  const std::string port_text = std::to_string(port);
  auto set = run(networksetup({"-setsocksfirewallproxy", *service, std::string(host), port_text}));
  if (!set) return fail("设置macOS SOCKS代理失败: " + set.error());
  if (!set->success()) {
    return fail("设置macOS SOCKS代理失败: " + text::decode_utf8_lossy(set->stderr_text));
  }
  auto on = run(networksetup({"-setsocksfirewallproxystate", *service, "on"}));
  if (!on) return fail("启用macOS SOCKS代理失败: " + on.error());
  if (!on->success())
    return fail("启用macOS SOCKS代理失败: " + text::decode_utf8_lossy(on->stderr_text));
  print("macOS系统代理已设置为: " + std::string(host) + ":" + port_text);
  return {};
}

Result<void> ProxySwitch::restore_macos_system_proxy() {
  const auto saved = saved_settings();
  if (!saved) return disable_macos_proxy();
  auto service = find_macos_network_service();
  if (!service) return fail(std::move(service).error());
  if (!saved->proxy_enable) return disable_macos_proxy();
  if (saved->proxy_server) {
    if (auto parts = split_host_port(*saved->proxy_server)) {
      auto set = run(networksetup({"-setsocksfirewallproxy", *service, parts->first, parts->second}));
      if (!set) return fail("恢复macOS代理失败: " + set.error());
      if (!set->success()) return fail("恢复macOS代理失败");
    }
  }
  print("macOS系统代理已恢复到原始状态");
  return {};
}

ProxySwitch& proxy_switch_global() {
  static ProxySwitch manager;
  return manager;
}

}  // namespace quorvane::system_proxy
