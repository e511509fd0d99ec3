// The command lines of the tools the system proxy switch runs and the readers of their output:
// pure functions, so the Windows and macOS paths are tested (and fuzzed) on any build.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::system_proxy {

// The one registry key the switch reads and writes (77 characters, one argument).
inline constexpr std::string_view INTERNET_SETTINGS_KEY =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// ProxyOverride while the client's proxy is on: local names, loopback and private ranges.
inline constexpr std::string_view PROXY_BYPASS_LIST =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

struct CommandLine {
  std::string program;  // as the system names it: "reg", "rundll32.exe", "networksetup", ...
  std::vector<std::string> args;
  bool operator==(const CommandLine&) const = default;
};

// Registry tool and WinINet refresh (Windows path).
CommandLine reg_query(std::string_view key, std::string_view name);
CommandLine reg_add(std::string_view key, std::string_view name, std::string_view type,
                    std::string_view data);
CommandLine reg_delete(std::string_view key, std::string_view name);
// Run in this order, results ignored.
std::array<CommandLine, 3> wininet_refresh_commands();

// Tool output is read as UTF-8 with every invalid sequence replaced by U+FFFD.

// The data of value `name` in the output of `reg query <key> /v <name>`: the first line that
// contains `name` and has more than two white-space separated fields; its third and later
// fields joined by single blanks. Absent when no line qualifies.
std::optional<std::string> find_registry_value(std::string_view output, std::string_view name);
// ProxyEnable data counts as enabled only in the tool's DWORD form of 1.
bool reads_as_enabled(std::string_view data);
// "代理启用: {}\n代理服务器: {}"
std::string proxy_status_text(bool enabled, std::string_view server);

// macOS path.
CommandLine route_get_default();
CommandLine networksetup(std::vector<std::string> args);
// The interface of "route get default" output ("interface: en0"); absent without one.
std::optional<std::string> default_route_interface(std::string_view output);
// The "Hardware Port:" name whose "Device:" is `interface` in -listallhardwareports output.
std::optional<std::string> hardware_port_of(std::string_view output, std::string_view interface);
// From -listallnetworkservices output: the first enabled service naming Wi-Fi, Ethernet or
// "USB 10/100/1000 LAN", else the first enabled one.
std::optional<std::string> pick_network_service(std::string_view output);
// From -getsocksfirewallproxy output.
bool socks_proxy_enabled(std::string_view output);
std::optional<std::string> socks_proxy_server(std::string_view output);  // "server:port"
// A saved "host:port" that splits at ':' into exactly two parts.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text);

}  // namespace quorvane::system_proxy
