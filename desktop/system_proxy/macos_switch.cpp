/*
 * Points the SOCKS proxy of the network service behind the default route at a given address and
 * later puts the earlier setting back, running networksetup through tools_. Switching on reads the
 * current setting, stores it in saved_ and only then writes; restoring decides from that copy
 * whether to write the old address or switch the proxy off. No service name is kept between calls,
 * so each operation looks it up again and follows a default route that has moved.
 */
#include "desktop/system_proxy/macos_switch.hpp"

#include "desktop/text/utf8.hpp"

namespace quorvane::system_proxy {

using records::fail;

MacosProxySwitch::MacosProxySwitch(SwitchTools tools)
    : ToolProxySwitch(std::move(tools), "macOS") {}

records::Result<std::string> MacosProxySwitch::find_network_service() {
  auto route = tools_.run(route_get_default());
  if (!route) return fail("获取默认路由失败: " + route.error());
  // The service list further down is reached when the route command exits with an error or its
  // output names no interface. Once an interface is known, the hardware ports alone decide the
  // result.
  if (route->success()) {
    if (auto interface = default_route_interface(route->stdout_text)) {
      auto ports = tools_.run(networksetup({"-listallhardwareports"}));
      if (!ports) return fail("获取硬件端口失败: " + ports.error());
      if (!ports->success()) return fail("获取硬件端口失败");
      if (auto service = hardware_port_of(ports->stdout_text, *interface)) return *service;
      return fail("无法找到接口 " + *interface + " 对应的服务名");
    }
  }
  auto services = tools_.run(networksetup({"-listallnetworkservices"}));
  if (!services) return fail("获取网络服务列表失败: " + services.error());
  if (!services->success()) return fail("获取网络服务列表失败");
  if (auto service = pick_network_service(services->stdout_text)) return *service;
  return fail("未找到有效的网络服务");
}

// Takes both fields from the output of one query. A failed query comes back as an error, distinct
// from a proxy that is off, and the callers differ in what they make of it: switch_on carries on,
// while status prints the reason.
records::Result<MacosProxySwitch::SocksSetting> MacosProxySwitch::read_socks_setting(
    const std::string& service) {
  auto state = tools_.run(networksetup({"-getsocksfirewallproxy", service}));
  if (!state) return fail("查询macOS代理状态失败: " + state.error());
  if (!state->success()) return fail("查询macOS代理状态失败");
  return SocksSetting{socks_proxy_enabled(state->stdout_text),
                      socks_proxy_server(state->stdout_text)};
}

// The reporting way to switch off, used by restore: a missing service or a refused command reaches
// the caller as an error, where force_off drops both.
records::Result<void> MacosProxySwitch::disable_proxy() {
  auto service = find_network_service();
  if (!service) return fail(std::move(service).error());
  auto off = tools_.run(networksetup({"-setsocksfirewallproxystate", *service, "off"}));
  if (!off) return fail("禁用macOS代理失败: " + off.error());
  if (!off->success())
    return fail("禁用macOS代理失败: " + text::decode_utf8_lossy(off->stderr_text));
  tools_.print("macOS系统代理已禁用");
  return {};
}

records::Result<ProxyOutcome> MacosProxySwitch::switch_on(const ProxyAddress& proxy) {
  auto service = find_network_service();
  if (!service) return fail(std::move(service).error());
  // A setting that cannot be read is saved as off; the server is asked for only when on.
  SavedProxySettings saved;
  if (auto state = read_socks_setting(*service)) saved.proxy_enable = state->enabled;
  if (saved.proxy_enable) {
    if (auto state = read_socks_setting(*service)) saved.proxy_server = std::move(state->server);
  }
  // Must come before the writes below; a setting read after them would be our own proxy and not
  // the user's.
  saved_.save_unless_held(std::move(saved));

  // If the default route moved since the first lookup, this one can name another service. Both
  // writes below go to the service found here.
  service = find_network_service();
  if (!service) return fail(std::move(service).error());
  const std::string port = std::to_string(proxy.port);
  auto set = tools_.run(networksetup({"-setsocksfirewallproxy", *service, proxy.host, port}));
  if (!set) return fail("设置macOS SOCKS代理失败: " + set.error());
  if (!set->success()) {
    return fail("设置macOS SOCKS代理失败: " + text::decode_utf8_lossy(set->stderr_text));
  }
  // Switched on only after the address is in place. When this step fails the new address stays
  // written, and undoing it is left to a restore.
  auto on = tools_.run(networksetup({"-setsocksfirewallproxystate", *service, "on"}));
  if (!on) return fail("启用macOS SOCKS代理失败: " + on.error());
  if (!on->success())
    return fail("启用macOS SOCKS代理失败: " + text::decode_utf8_lossy(on->stderr_text));
  tools_.print("macOS系统代理已设置为: " + proxy.text());
  return ProxyOutcome::set;
}

records::Result<void> MacosProxySwitch::restore() {
  const auto saved = saved_.get();
  if (!saved) return disable_proxy();
  auto service = find_network_service();
  if (!service) return fail(std::move(service).error());
  // A proxy that was off before is switched off again without writing back an address;
  // disable_proxy does its own lookup of the service.
  if (!saved->proxy_enable) return disable_proxy();
  if (saved->proxy_server) {
    if (auto parts = split_host_port(*saved->proxy_server)) {
      auto set = tools_.run(
          networksetup({"-setsocksfirewallproxy", *service, parts->first, parts->second}));
      if (!set) return fail("恢复macOS代理失败: " + set.error());
      if (!set->success()) return fail("恢复macOS代理失败");
    }
  }
  tools_.print("macOS系统代理已恢复到原始状态");
  return {};
}

// Hands back the command that would switch the proxy off, without running it. An empty result
// means that the proxy is off, but also that the service or its setting could not be read.
std::optional<CommandLine> MacosProxySwitch::command_if_still_on() {
  auto service = find_network_service();
  if (!service) return std::nullopt;
  auto state = read_socks_setting(*service);
  if (!state || !state->enabled) return std::nullopt;
  return networksetup({"-setsocksfirewallproxystate", *service, "off"});
}

// Best effort: with no service found nothing is run, and the command's result is discarded, so a
// caller cannot tell whether it worked.
void MacosProxySwitch::force_off() {
  if (auto service = find_network_service()) {
    (void)tools_.run(networksetup({"-setsocksfirewallproxystate", *service, "off"}));
  }
}

std::string MacosProxySwitch::status() {
  tools_.print("=== 检查macOS代理状态 ===");
  auto service = find_network_service();
  // A failed lookup is turned into a failed state, so one branch below reports either error. It
  // also means that a good state implies a found service, which makes reading *service there
  // valid.
  auto state = service ? read_socks_setting(*service) : fail(service.error());
  if (state) {
    tools_.print("网络服务: " + *service);
  } else {
    tools_.print("无法读取macOS代理设置: " + state.error());
  }
  // An unreadable setting is shown as off with no server, so the returned text looks the same as
  // for an unset proxy; only the printed lines tell them apart.
  const bool enabled = state && state->enabled;
  const std::string server = state ? state->server.value_or("未设置") : "未设置";
  tools_.print(std::string("代理启用: ") + (enabled ? "true" : "false"));
  tools_.print("代理服务器: " + server);
  tools_.print("========================");
  return proxy_status_text(enabled, server);
}

}  // namespace quorvane::system_proxy
