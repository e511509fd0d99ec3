/*
 * Builds argument lists for the Windows and macOS proxy tools and picks values back out of the
 * text those tools print. Nothing is run here: a caller runs the CommandLine and hands the
 * captured output to the matching reader. The readers that go line by line decode the output first
 * and then work on views into that decoded copy, so the copy has to outlive the loop and results
 * leave as owned strings. What cannot be found comes back as an absent value, not as an error.
 */
#include "desktop/system_proxy/tool_commands.hpp"

#include "desktop/text/utf8.hpp"

namespace quorvane::system_proxy {

CommandLine reg_query(std::string_view key, std::string_view name) {
  return {"reg", {"query", std::string(key), "/v", std::string(name)}};
}

CommandLine reg_add(std::string_view key, std::string_view name, std::string_view type,
                    std::string_view data) {
  // /f makes the tool overwrite an existing value without asking. Each argument is its own
  // element, so the blank in the key's path needs no quoting here.
  return {"reg",
          {"add", std::string(key), "/v", std::string(name), "/t", std::string(type), "/d",
           std::string(data), "/f"}};
}

CommandLine reg_delete(std::string_view key, std::string_view name) {
  return {"reg", {"delete", std::string(key), "/v", std::string(name), "/f"}};
}

std::array<CommandLine, 3> wininet_refresh_commands() {
  // The PowerShell text spells out the same key as INTERNET_SETTINGS_KEY, so the two must change
  // together. Position matters too: the forced switch-off runs element 0 alone.
  return {{
      {"rundll32.exe", {"wininet.dll,InternetSetOption"}},
      {"rundll32.exe", {"wininet.dll,InternetSetOptionW", "0", "37", "0", "0"}},
      {"powershell.exe",
       {"-Command",
        "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\"
        "Windows\\CurrentVersion\\Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}"}},
  }};
}

std::optional<std::string> find_registry_value(std::string_view output, std::string_view name) {
  const std::string decoded = text::decode_utf8_lossy(output);
  for (const auto line : text::split_lines(decoded)) {
    if (line.find(name) == std::string_view::npos) continue;
    const auto fields = text::split_white_space(line);
    // Name and type are the first two fields, so a value with empty data leaves just two and reads
    // as absent.
    if (fields.size() <= 2) continue;
    std::string data(fields[2]);
    for (std::size_t i = 3; i < fields.size(); ++i) {
      data += ' ';
      data += fields[i];
    }
    return data;
  }
  return std::nullopt;
}

bool reads_as_enabled(std::string_view data) {
  return text::trim(data) == "0x1";
}

std::string proxy_status_text(bool enabled, std::string_view server) {
  return std::string("代理启用: ") + (enabled ? "true" : "false") + "\n代理服务器: " +
         std::string(server);
}

CommandLine route_get_default() {
  return {"route", {"get", "default"}};
}

CommandLine networksetup(std::vector<std::string> args) {
  return {"networksetup", std::move(args)};
}

std::optional<std::string> default_route_interface(std::string_view output) {
  const std::string decoded = text::decode_utf8_lossy(output);
  for (const auto line : text::split_lines(decoded)) {
    const auto trimmed = text::trim(line);
    // A bare "interface:" is exactly ten characters and passes, giving an empty name, not an
    // absent one.
    if (trimmed.size() < 10 || !trimmed.starts_with("interface:")) continue;
    std::string_view name = trimmed.substr(trimmed.find(':') + 1);
    // "interface: en1:extra" leaves " en1:extra" after the first colon; cutting at the next one
    // gives "en1".
    name = name.substr(0, name.find(':'));
    return std::string(text::trim(name));
  }
  return std::nullopt;
}

std::optional<std::string> hardware_port_of(std::string_view output, std::string_view interface) {
  constexpr std::string_view kPort = "Hardware Port:";
  constexpr std::string_view kDevice = "Device:";
  const std::string decoded = text::decode_utf8_lossy(output);
  // The port named last: a Device line belongs to the closest Hardware Port line above it.
  std::string current;
  for (const auto line : text::split_lines(decoded)) {
    if (line.starts_with(kPort)) {
      std::string name;
      // Copies the line without its labels: "Hardware Port: Wi-Fi" gives an empty piece, then "
      // Wi-Fi", which the trim turns into "Wi-Fi".
      for (std::string_view rest = line; !rest.empty();) {
        const auto at = rest.find(kPort);
        name += rest.substr(0, at);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + kPort.size());
      }
      current = std::string(text::trim(name));
    } else if (line.starts_with(kDevice) && text::trim(line.substr(kDevice.size())) == interface) {
      // The device named exactly: "en1" must not pick the port of "en10".
      return current;
    }
  }
  return std::nullopt;
}

std::optional<std::string> pick_network_service(std::string_view output) {
  const std::string decoded = text::decode_utf8_lossy(output);
  const auto lines = text::split_lines(decoded);
  std::optional<std::string> first;
  for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line is a notice
    const auto service = text::trim(lines[i]);
    if (service.empty() || service.starts_with('*')) continue;  // '*': disabled
    // The tool's order decides, not the order of these words: "Thunderbolt Ethernet Slot 1" listed
    // above "Wi-Fi" is the one returned.
    for (const std::string_view word : {"Wi-Fi", "Ethernet", "USB 10/100/1000 LAN"}) {
      if (service.find(word) != std::string_view::npos) return std::string(service);
    }
    if (!first) first = std::string(service);
  }
  return first;
}

bool socks_proxy_enabled(std::string_view output) {
  return text::decode_utf8_lossy(output).find("Enabled: Yes") != std::string::npos;
}

std::optional<std::string> socks_proxy_server(std::string_view output) {
  const std::string decoded = text::decode_utf8_lossy(output);
  std::string server, port;
  for (const auto line : text::split_lines(decoded)) {
    if (line.starts_with("Server:")) server = std::string(text::trim(line.substr(7)));
    if (line.starts_with("Port:")) port = std::string(text::trim(line.substr(5)));
  }
  // A proxy that was never set prints an empty Server with Port 0, so the empty server alone is
  // enough to report none.
  if (server.empty() || port.empty()) return std::nullopt;
  return server + ":" + port;
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  const auto colon = text.find(':');
  // A second colon is refused because the split would be ambiguous: "::1:1080" gives nothing.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace quorvane::system_proxy
