/*
 * Switches the per-user Windows proxy on and off by running the registry tool, and keeps the
 * user's earlier values so that they can be put back. switch_on reads the three values, stores
 * them in saved_ and only then writes its own; restore looks at saved_ to choose between writing
 * them back and clearing what this client left. Required writes return at the first failure, so
 * the registry can be left partly changed while saved_ still holds the user's values. Successful
 * changes end with a refresh that tells running programs.
 */
#include "desktop/system_proxy/windows_switch.hpp"

#include <thread>

#include "desktop/settings.hpp"

namespace quorvane::system_proxy {

using records::fail;

namespace {

// Both the start of the error text and the mark by which ran_the_registry_tool recognises it, so
// the other failures of query_registry_value must not begin with these words.
constexpr std::string_view kToolNotRun = "查询注册表失败: ";

// query_registry_value's failure after the tool ran: the value is missing or empty.
bool ran_the_registry_tool(std::string_view error) {
  return !error.starts_with(kToolNotRun);
}

}  // namespace

WindowsProxySwitch::WindowsProxySwitch(SwitchTools tools)
    : ToolProxySwitch(std::move(tools), "Windows") {}

// Only the first failure carries the kToolNotRun prefix. The other two mean that the tool did run,
// which switch_on accepts for ProxyEnable and treats as off.
records::Result<std::string> WindowsProxySwitch::query_registry_value(std::string_view key,
                                                                      std::string_view name) {
  auto ran = tools_.run(reg_query(key, name));
  if (!ran) return fail(std::string(kToolNotRun) + ran.error());
  if (!ran->success()) return fail("注册表查询失败");
  auto data = find_registry_value(ran->stdout_text, name);
  if (!data) return fail("未找到注册表值");
  return std::move(*data);
}

void WindowsProxySwitch::refresh_proxy_settings() {
  // Each result is dropped so that one failing command does not keep the next from running.
  for (const auto& command : wininet_refresh_commands()) (void)tools_.run(command);
  std::this_thread::sleep_for(tools_.refresh_pause);
}

// Read failures are printed but do not fail the call: the returned text falls back to disabled and
// "未设置".
std::string WindowsProxySwitch::status() {
  tools_.print("=== 检查Windows代理状态 ===");
  bool enabled = false;
  if (auto data = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyEnable")) {
    tools_.print("ProxyEnable: " + *data);
    enabled = reads_as_enabled(*data);
  } else {
    tools_.print("无法读取ProxyEnable: " + data.error());
  }
  std::string server = "未设置";
  if (auto data = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyServer")) {
    tools_.print("ProxyServer: " + *data);
    server = std::move(*data);
  } else {
    tools_.print("无法读取ProxyServer: " + data.error());
  }
  std::string status = proxy_status_text(enabled, server);
  tools_.print("========================");
  return status;
}

records::Result<ProxyOutcome> WindowsProxySwitch::switch_on(const ProxyAddress& proxy) {
  // A brand-new profile has no ProxyEnable: the tool then ends non-zero, and that reads as off.
  // Only a tool that cannot run leaves the user's setting unknown.
  auto enable = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyEnable");
  if (!enable && !ran_the_registry_tool(enable.error())) return fail(std::move(enable).error());
  SavedProxySettings saved;
  // Data other than the tool's "0x1" counts as off, so a ProxyEnable stored as the string "1" is
  // saved as false.
  saved.proxy_enable = enable && reads_as_enabled(*enable);
  // A value that cannot be read, or whose data is empty, stays absent in the saved copy; put_back
  // then deletes it.
  if (auto server = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyServer")) {
    saved.proxy_server = std::move(*server);
  }
  if (auto bypass = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyOverride")) {
    saved.proxy_override = std::move(*bypass);
  }
  // Has to precede the writes below. On a second switch-on the values just read are this client's
  // own, and the copy already held is the one kept.
  saved_.save_unless_held(std::move(saved));

  const std::string text = proxy.text();
  // The server is written before the flag, so the proxy is not enabled while it still points at
  // the previous address.
  auto server = tools_.run(reg_add(INTERNET_SETTINGS_KEY, "ProxyServer", "REG_SZ", text));
  if (!server) return fail("设置代理服务器失败: " + server.error());
  if (!server->success()) return fail("设置Windows代理服务器失败");

  auto on = tools_.run(reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", "1"));
  if (!on) return fail("启用代理失败: " + on.error());
  if (!on->success()) return fail("启用Windows代理失败");

  (void)tools_.run(reg_add(INTERNET_SETTINGS_KEY, "ProxyOverride", "REG_SZ", PROXY_BYPASS_LIST));
  refresh_proxy_settings();
  tools_.print("Windows系统代理已设置为: " + text);
  return ProxyOutcome::set;
}

records::Result<void> WindowsProxySwitch::restore() {
  // restore leaves the slot filled, so calling it again writes the same values back.
  const auto saved = saved_.get();
  return saved ? put_back(*saved) : switch_off_and_clear_ours();
}

records::Result<void> WindowsProxySwitch::switch_off_and_clear_ours() {
  auto off = tools_.run(reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", "0"));
  if (!off) return fail("禁用代理失败: " + off.error());
  if (!off->success()) return fail("禁用Windows代理失败");
  // Nothing saved: the values can only be cleared where they are the ones this client writes
  // (left by a run that ended without its restore). A user's own proxy server and bypass list
  // are theirs to keep. Deleting a value that does not exist fails; that is fine here.
  const std::string own_server = "127.0.0.1:" + std::to_string(settings::kHttpProxyPort);
  // `current` is the data as the tool shows it. Both own values are free of white space, so
  // joining the fields cannot make them compare as different.
  auto clear_if_own = [&](std::string_view name, std::string_view own) {
    auto current = query_registry_value(INTERNET_SETTINGS_KEY, name);
    if (current && *current != own) return;
    (void)tools_.run(reg_delete(INTERNET_SETTINGS_KEY, name));
  };
  clear_if_own("ProxyServer", own_server);
  clear_if_own("ProxyOverride", PROXY_BYPASS_LIST);
  refresh_proxy_settings();
  tools_.print("Windows系统代理已禁用并清空配置");
  return {};
}

// Stops at a failed flag or server before the bypass list is touched and before the refresh; the
// bypass list itself is best effort.
records::Result<void> WindowsProxySwitch::put_back(const SavedProxySettings& saved) {
  auto enable = tools_.run(
      reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", saved.proxy_enable ? "1" : "0"));
  if (!enable) return fail("恢复代理启用状态失败: " + enable.error());
  if (!enable->success()) return fail("恢复Windows代理启用状态失败");

  // An absent server means there was none to save, so this client's entry is deleted, not
  // overwritten with an empty string.
  if (saved.proxy_server) {
    auto server =
        tools_.run(reg_add(INTERNET_SETTINGS_KEY, "ProxyServer", "REG_SZ", *saved.proxy_server));
    if (!server) return fail("恢复代理服务器失败: " + server.error());
    if (!server->success()) return fail("恢复Windows代理服务器失败");
  } else {
    (void)tools_.run(reg_delete(INTERNET_SETTINGS_KEY, "ProxyServer"));
  }
  if (saved.proxy_override) {
    (void)tools_.run(
        reg_add(INTERNET_SETTINGS_KEY, "ProxyOverride", "REG_SZ", *saved.proxy_override));
  } else {
    (void)tools_.run(reg_delete(INTERNET_SETTINGS_KEY, "ProxyOverride"));
  }
  refresh_proxy_settings();
  tools_.print("Windows系统代理已恢复到原始状态");
  return {};
}

// An unreadable flag gives no command, just as one that reads as off. The caller runs the command,
// and after_forcing_off then does the refresh.
std::optional<CommandLine> WindowsProxySwitch::command_if_still_on() {
  auto enable = query_registry_value(INTERNET_SETTINGS_KEY, "ProxyEnable");
  if (!enable || !reads_as_enabled(*enable)) return std::nullopt;
  return reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", "0");
}

// Reads nothing and reports nothing. ProxyOverride and saved_ are left as they are, and only the
// first refresh command is run, without the pause.
void WindowsProxySwitch::force_off() {
  (void)tools_.run(reg_add(INTERNET_SETTINGS_KEY, "ProxyEnable", "REG_DWORD", "0"));
  (void)tools_.run(reg_delete(INTERNET_SETTINGS_KEY, "ProxyServer"));
  (void)tools_.run(wininet_refresh_commands()[0]);
}

}  // namespace quorvane::system_proxy
