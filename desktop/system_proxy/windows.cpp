// The Windows path: the per-user Internet Settings in the registry, read and written with the
// registry tool, running programs told through WinINet.
#include <thread>

#include "desktop/settings.hpp"
#include "desktop/system_proxy/proxy_switch.hpp"

namespace quorvane::system_proxy {

using records::fail;

// Reads one value by running the query and parsing its output. The three failures have different
// texts: the tool could not be run, it ran and ended with failure, or it succeeded but printed no
// line with data for `name`.
Result<std::string> ProxySwitch::query_registry_value(std::string_view key, std::string_view name) {
  auto ran = run(reg_query(key, name));
  if (!ran) return fail("查询注册表失败: " + ran.error());
  if (!ran->success()) return fail("注册表查询失败");
  // A value that exists with empty data also ends up as not found, because its line has only two
  // fields.
  auto data = find_registry_value(ran->stdout_text, name);
  if (!data) return fail("未找到注册表值");
  return std::move(*data);
}

void ProxySwitch::refresh_proxy_settings() {
  // A failed command does not stop the ones after it, and the pause follows in every case.
  for (const auto& command : wininet_refresh_commands()) (void)run(command);
  std::this_thread::sleep_for(settings_.refresh_pause);
}

// Prints what each read gave and returns a summary for the caller. A failed read is printed, not
// returned: the summary then shows the proxy as disabled or the server as "未设置".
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

// Reads the three values, keeps them for the restore, then writes server, enable flag and bypass
// list in that order. The server goes first so that the proxy is not enabled while it still points
// at the old address.
Result<void> ProxySwitch::set_windows_system_proxy(std::string_view host, std::uint16_t port) {
  auto enable = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyEnable");
  // Without a readable ProxyEnable nothing is saved and nothing is written.
  if (!enable) return fail(std::move(enable).error());
  SavedProxySettings saved;
  saved.proxy_enable = reads_as_enabled(*enable);
  // Server and bypass list are optional: a failed read leaves the field empty, and the restore
  // then deletes the value instead of writing it.
  if (auto server = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyServer")) {
    saved.proxy_server = std::move(*server);
  }
  if (auto bypass = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyOverride")) {
    saved.proxy_override = std::move(*bypass);
  }
  // Must come before the first write, or the values kept would be this client's own. A later write
  // that fails leaves the copy in place for a restore.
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
}

// With saved settings, writes them back; without, switches the proxy off and removes only values
// equal to this client's own. The saved copy is not cleared here, so the call can be repeated.
Result<void> ProxySwitch::restore_windows_system_proxy() {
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
    // Reads the value first and leaves it alone when it differs from `own`. Neither own value
    // contains white space, so the joined fields the query returns compare exactly.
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

  // The flag and the server are required steps whose failure ends the restore; the bypass list
  // afterwards is written or deleted with its result ignored.
  auto enable = run(
      reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", saved->proxy_enable ? "1" : "0"));
  if (!enable) return fail("恢复代理启用状态失败: " + enable.error());
  if (!enable->success()) return fail("恢复Windows代理启用状态失败");

  if (saved->proxy_server) {
    auto server =
        run(reg_add(INTERNET_SETTINGS_KEY, "ProxyServer", "REG_SZ", *saved->proxy_server));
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
}

// Restores, forgets the saved copy, then reads the flag again. A user's own proxy that was enabled
// before is put back by the restore and switched off here, though its server and bypass list stay.
Result<void> ProxySwitch::restore_and_verify_system_proxy() {
  if (auto restored = restore_system_proxy(); !restored) return restored;
  {
    // Reached only after a successful restore, so a failed one keeps the copy for another try. The
    // lock covers just the reset and is released before any tool runs.
    std::lock_guard lock(saved_settings_->mutex);
    saved_settings_->value.reset();
  }
  print("验证Windows代理是否已清理...");
  auto enable = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyEnable");
  // A flag that cannot be read counts as off, so this path reports success.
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

// Ignores every result and neither reads nor clears the saved settings. It runs just the first
// refresh command and skips the pause, which makes it shorter than a full refresh.
void ProxySwitch::force_proxy_off() {
  (void)run(reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", "0"));
  (void)run(reg_delete(INTERNET_SETTINGS_KEY, "ProxyServer"));
  (void)run(wininet_refresh_commands()[0]);
}

}  // namespace quorvane::system_proxy
