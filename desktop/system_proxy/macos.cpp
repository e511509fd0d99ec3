// The macOS path: the SOCKS proxy of the network service that carries the default route, read
// and written with networksetup.
#include "desktop/system_proxy/proxy_switch.hpp"
#include "desktop/text/utf8.hpp"

namespace quorvane::system_proxy {

using records::fail;

// Names the service to configure in one of two ways. The interface from the default route is
// matched against the hardware ports; if the route command exits with an error or its output names
// no interface, the choice falls to the list of network services. A command that could not be run
// at all ends the lookup with an error and does not fall through.
Result<std::string> ProxySwitch::find_macos_network_service() {
  auto route = run(route_get_default());
  if (!route) return fail("获取默认路由失败: " + route.error());
  if (route->success()) {
    if (auto interface = default_route_interface(route->stdout_text)) {
      auto ports = run(networksetup({"-listallhardwareports"}));
      if (!ports) return fail("获取硬件端口失败: " + ports.error());
      if (!ports->success()) return fail("获取硬件端口失败");
      if (auto service = hardware_port_of(ports->stdout_text, *interface)) return *service;
      // A known interface without a matching port is an error, not a reason to try the list: if
      // the route names en5 and no port does, a service picked from the list need not be the one
      // carrying the route.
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
  // A query that fails is no error here: proxy_enable keeps its initial value and the switch-on
  // goes ahead.
  if (auto state = run(query); state && state->success()) {
    saved.proxy_enable = socks_proxy_enabled(state->stdout_text);
  }
  if (saved.proxy_enable) {
    if (auto state = run(query); state && state->success()) {
      saved.proxy_server = socks_proxy_server(state->stdout_text);
    }
  }
  // The copy has to be handed over before the first write, since a query made after it would read
  // back our own proxy.
  save_unless_held(std::move(saved));

  service = find_macos_network_service();
  if (!service) return fail(std::move(service).error());
  const std::string port_text = std::to_string(port);
  // Address first, state second, so the proxy is not switched on while it still holds an old
  // address.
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

// Without a saved copy, or with one that says the proxy was off, restoring means switching it off;
// otherwise the saved address is split and written back.
Result<void> ProxySwitch::restore_macos_system_proxy() {
  const auto saved = saved_settings();
  if (!saved) return disable_macos_proxy();
  auto service = find_macos_network_service();
  if (!service) return fail(std::move(service).error());
  if (!saved->proxy_enable) return disable_macos_proxy();
  if (saved->proxy_server) {
    if (auto parts = split_host_port(*saved->proxy_server)) {
      auto set =
          run(networksetup({"-setsocksfirewallproxy", *service, parts->first, parts->second}));
      if (!set) return fail("恢复macOS代理失败: " + set.error());
      if (!set->success()) return fail("恢复macOS代理失败");
    }
  }
  print("macOS系统代理已恢复到原始状态");
  return {};
}

}  // namespace quorvane::system_proxy
