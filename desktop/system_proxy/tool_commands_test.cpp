/*
 * Pins the exact argument lists and the parsing rules of the proxy tool helpers, with no tool
 * being run. The command tests compare whole CommandLine values, so a changed, missing or
 * reordered argument fails them. The reader tests feed captured-style text, mostly as tables of
 * output and expected result, and include the odd inputs: empty data, disabled services, extra
 * colons and invalid UTF-8. Absent and empty results are told apart throughout, since callers
 * treat them differently.
 */
#include "desktop/system_proxy/tool_commands.hpp"

#include <gtest/gtest.h>

namespace quorvane::system_proxy {
namespace {

TEST(ProxyCommandLines, RegistryToolAndRefreshAreExact) {
  EXPECT_EQ(INTERNET_SETTINGS_KEY.size(), 77u);
  // The length catches an accidental edit anywhere in the list; the loop below then checks the
  // private 172 ranges one by one.
  EXPECT_EQ(PROXY_BYPASS_LIST.size(), 182u);
  // 172.16 to 172.31 has no single wildcard of its own, so each of the sixteen second octets needs
  // an entry. The surrounding semicolons make sure a whole entry is matched.
  for (int i = 16; i <= 31; ++i) {
    EXPECT_NE(PROXY_BYPASS_LIST.find(";172." + std::to_string(i) + ".*;"), std::string::npos) << i;
  }
  const std::string key(INTERNET_SETTINGS_KEY);
  EXPECT_EQ(reg_query(key, "ProxyEnable"),
            (CommandLine{"reg", {"query", key, "/v", "ProxyEnable"}}));
  EXPECT_EQ(reg_add(key, "ProxyServer", "REG_SZ", "127.0.0.1:8581"),
            (CommandLine{"reg",
                         {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:8581",
                          "/f"}}));
  EXPECT_EQ(reg_delete(key, "ProxyOverride"),
            (CommandLine{"reg", {"delete", key, "/v", "ProxyOverride", "/f"}}));

  const auto refresh = wininet_refresh_commands();
  EXPECT_EQ(refresh[0], (CommandLine{"rundll32.exe", {"wininet.dll,InternetSetOption"}}));
  EXPECT_EQ(refresh[1], (CommandLine{"rundll32.exe",
                                     {"wininet.dll,InternetSetOptionW", "0", "37", "0", "0"}}));
  EXPECT_EQ(refresh[2].program, "powershell.exe");
  ASSERT_EQ(refresh[2].args.size(), 2u);
  EXPECT_EQ(refresh[2].args[0], "-Command");
  // Checked apart from the text below, so that a slip in the escaped backslashes shows up as a
  // plain difference in length.
  EXPECT_EQ(refresh[2].args[1].size(), 157u);
  // Built from the key constant on purpose: the command holds its own copy of the path, and this
  // is what keeps the two equal.
  EXPECT_EQ(refresh[2].args[1],
            "& {[Microsoft.Win32.Registry]::SetValue('" + key + "', 'ProxySettingsPerUser', 1, 'DWord')}");
}

// One output of the registry tool and the data expected for `name`; no data means that no line
// qualifies.
struct QueryCase {
  const char* title;
  std::string output;
  const char* name;
  std::optional<std::string> data;
};

TEST(RegistryQueryOutput, FindsTheValueLine) {
  // The tool prints the key's path above the values. That line splits into two fields at the blank
  // in "Internet Settings", so it could not qualify even if it held the name.
  const std::string head =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n";
  const std::vector<QueryCase> cases{
      {"dword on", head + "    ProxyEnable    REG_DWORD    0x1\r\n\r\n", "ProxyEnable", "0x1"},
      {"dword off", head + "    ProxyEnable    REG_DWORD    0x0\r\n\r\n", "ProxyEnable", "0x0"},
      {"LF only", "\nKEY\n    ProxyServer    REG_SZ    a:1\n", "ProxyServer", "a:1"},
      {"runs of blanks become one", head + "    ProxyServer    REG_SZ    a  b\t\tc   \r\n",
       "ProxyServer", "a b c"},
      {"empty string has two fields", head + "    ProxyServer    REG_SZ    \r\n\r\n",
       "ProxyServer", std::nullopt},
      {"two-field line passed over, later one taken",
       "ProxyOverride REG_SZ\r\n    ProxyOverride    REG_SZ    <local>\r\n", "ProxyOverride",
       "<local>"},
      {"name is case-sensitive", head + "    proxyenable    REG_DWORD    0x1\r\n", "ProxyEnable",
       std::nullopt},
      {"substring of a longer name counts", "    ProxyEnableX    REG_DWORD    0x5\r\n",
       "ProxyEnable", "0x5"},
      {"first qualifying line wins",
       "    ProxyServer    REG_SZ    one\r\n    ProxyServer    REG_SZ    two\r\n", "ProxyServer",
       "one"},
      {"unicode white space splits", "ProxyServer\xE3\x80\x80REG_SZ\xC2\xA0x", "ProxyServer", "x"},
      {"invalid UTF-8 replaced", "    ProxyServer    REG_SZ    a\xFF" "b\r\n", "ProxyServer",
       "a\xEF\xBF\xBD" "b"},
      {"no line", "", "ProxyEnable", std::nullopt},
      {"key line alone", head, "ProxyEnable", std::nullopt},
  };
  // The title goes into the failure message, because the outputs differ mostly in white space and
  // are hard to tell apart when printed.
  for (const auto& c : cases) {
    EXPECT_EQ(find_registry_value(c.output, c.name), c.data) << c.title;
  }
}

// Surrounding white space is trimmed, but the spelling must be exact: "1", "0x01" and "0X1" all
// stay disabled although they denote the same number.
TEST(RegistryQueryOutput, EnabledOnlyForTheDwordFormOfOne) {
  for (const auto& [data, enabled] : std::vector<std::pair<std::string, bool>>{
           {"0x1", true}, {" 0x1\t", true}, {"0x0", false}, {"1", false}, {"0x01", false},
           {"0X1", false}, {"", false}}) {
    EXPECT_EQ(reads_as_enabled(data), enabled) << data;
  }
  EXPECT_EQ(proxy_status_text(true, "127.0.0.1:8581"), "代理启用: true\n代理服务器: 127.0.0.1:8581");
  EXPECT_EQ(proxy_status_text(false, "未设置"), "代理启用: false\n代理服务器: 未设置");
}

TEST(MacosCommandLines, RouteAndNetworksetup) {
  EXPECT_EQ(route_get_default(), (CommandLine{"route", {"get", "default"}}));
  EXPECT_EQ(networksetup({"-setsocksfirewallproxystate", "Wi-Fi", "off"}),
            (CommandLine{"networksetup", {"-setsocksfirewallproxystate", "Wi-Fi", "off"}}));
}

// The expected results separate an interface line with an empty name, which gives "", from output
// with no such line, which gives nothing.
TEST(MacosOutput, DefaultRouteInterface) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en0\n",
       "en0"},
      {"interface: en1:extra\n", "en1"},
      {"interface:\n", ""},  // ten characters: an empty name
      {"interfaces en0\n", std::nullopt},
      {"route: writing to routing socket: not in table\n", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(default_route_interface(out), want) << out;
}

TEST(MacosOutput, HardwarePortOfTheInterface) {
  // en10 stands before en1 on purpose: a prefix or substring match for "en1" would stop at the USB
  // port instead of reaching Wi-Fi. The "Ethernet Address" lines must not disturb the port
  // remembered for a device.
  const std::string ports =
      "\nHardware Port: Thunderbolt Bridge\nDevice: bridge0\nEthernet Address: N/A\n\n"
      "Hardware Port: USB 10/100/1000 LAN\nDevice: en10\n\n"
      "Hardware Port: Wi-Fi\nDevice: en1\nEthernet Address: a0:b1\n\nVLAN Configurations\n";
  EXPECT_EQ(hardware_port_of(ports, "en1"), "Wi-Fi");
  EXPECT_EQ(hardware_port_of(ports, "en10"), "USB 10/100/1000 LAN");
  EXPECT_EQ(hardware_port_of(ports, "bridge0"), "Thunderbolt Bridge");
  EXPECT_EQ(hardware_port_of(ports, "en5"), std::nullopt);
  EXPECT_EQ(hardware_port_of(ports, ""), std::nullopt);
}

TEST(MacosOutput, PickNetworkService) {
  const std::string header = "An asterisk (*) denotes that a network service is disabled.\n";
  // The first case skips the disabled Wi-Fi, remembers Bluetooth PAN as the fallback and still
  // returns the USB LAN further down. The third has no preferred name, so the fallback is
  // returned, trimmed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {header + "*Wi-Fi\nBluetooth PAN\nUSB 10/100/1000 LAN\n", "USB 10/100/1000 LAN"},
      {header + "Thunderbolt Ethernet Slot 1\nWi-Fi\n", "Thunderbolt Ethernet Slot 1"},
      {header + "\n  Bluetooth PAN  \niPhone USB\n", "Bluetooth PAN"},
      {header + "*Wi-Fi\n*Ethernet\n", std::nullopt},
      {"Wi-Fi\n", std::nullopt},  // the header line is never a service
      {"", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(pick_network_service(out), want) << out;
}

TEST(MacosOutput, SocksProxyStateAndSavedServer) {
  // The last line also contains "Enabled:", but with a digit after it, so it cannot be taken for
  // the "Enabled: Yes" of the proxy itself.
  const std::string on = "Enabled: Yes\nServer: 10.0.0.2\nPort: 1080\nAuthenticated Proxy Enabled: 0\n";
  const std::string off = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";
  EXPECT_TRUE(socks_proxy_enabled(on));
  EXPECT_FALSE(socks_proxy_enabled(off));
  EXPECT_EQ(socks_proxy_server(on), "10.0.0.2:1080");
  // Port reads "0" here; the result is absent because the server is empty.
  EXPECT_EQ(socks_proxy_server(off), std::nullopt);

  EXPECT_EQ(split_host_port("10.0.0.2:1080"), (std::pair<std::string, std::string>{"10.0.0.2", "1080"}));
  // An IPv6 address has colons of its own, so host and port cannot be told apart by splitting at
  // one.
  EXPECT_EQ(split_host_port("::1:1080"), std::nullopt);
  EXPECT_EQ(split_host_port("host"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::system_proxy
