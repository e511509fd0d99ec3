#include "desktop/system_proxy/tool_commands.hpp"

#include <cstdint>

namespace quorvane::system_proxy {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One code point of text that is valid UTF-8 (decode_utf8_lossy's output).
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  if (b < 0xE0 && i + 1 < s.size()) return {char32_t(b & 0x1F) << 6 | cont(1), 2};
  if (b < 0xF0 && i + 2 < s.size()) return {char32_t(b & 0x0F) << 12 | cont(1) << 6 | cont(2), 3};
  if (i + 3 < s.size()) return {char32_t(b & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3), 4};
  return {0xFFFD, s.size() - i};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, n] = next_code_point(s, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

// Lines split at LF, one CR before it dropped; no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const auto lf = s.find('\n');
    std::string_view line = s.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    s.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

CommandLine reg_query(std::string_view key, std::string_view name) {
  return {"reg", {"query", std::string(key), "/v", std::string(name)}};
}

CommandLine reg_add(std::string_view key, std::string_view name, std::string_view type,
                    std::string_view data) {
  return {"reg",
          {"add", std::string(key), "/v", std::string(name), "/t", std::string(type), "/d",
           std::string(data), "/f"}};
}

CommandLine reg_delete(std::string_view key, std::string_view name) {
  return {"reg", {"delete", std::string(key), "/v", std::string(name), "/f"}};
}

std::array<CommandLine, 3> wininet_refresh_commands() {
  return {{
      {"rundll32.exe", {"wininet.dll,InternetSetOption"}},
      {"rundll32.exe", {"wininet.dll,InternetSetOptionW", "0", "37", "0", "0"}},
      {"powershell.exe",
       {"-Command",
        "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\"
        "Windows\\CurrentVersion\\Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}"}},
  }};
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid beginning of a sequence becomes one replacement character.
    std::size_t k = 1;
    for (; k < length && i + k < bytes.size(); ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
    }
    if (k == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = next_code_point(text, i);
    if (!is_white_space(c)) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::optional<std::string> find_registry_value(std::string_view output, std::string_view name) {
  const std::string text = decode_utf8_lossy(output);
  for (const auto line : split_lines(text)) {
    if (line.find(name) == std::string_view::npos) continue;
    const auto fields = split_white_space(line);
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
  return trim_white_space(data) == "0x1";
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
  const std::string text = decode_utf8_lossy(output);
  for (const auto line : split_lines(text)) {
    const auto trimmed = trim_white_space(line);
    if (trimmed.size() < 10 || !trimmed.starts_with("interface:")) continue;
    std::string_view name = trimmed.substr(trimmed.find(':') + 1);
    name = name.substr(0, name.find(':'));
    return std::string(trim_white_space(name));
  }
  return std::nullopt;
}

std::optional<std::string> hardware_port_of(std::string_view output, std::string_view interface) {
  constexpr std::string_view kPort = "Hardware Port:";
  constexpr std::string_view kDevice = "Device:";
  const std::string text = decode_utf8_lossy(output);
  std::string current;
  for (const auto line : split_lines(text)) {
    if (line.starts_with(kPort)) {
      std::string name;
      for (std::string_view rest = line; !rest.empty();) {
        const auto at = rest.find(kPort);
        name += rest.substr(0, at);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + kPort.size());
      }
      current = std::string(trim_white_space(name));
    } else if (line.starts_with(kDevice) &&
               trim_white_space(line.substr(kDevice.size())) == interface) {
      // The device named exactly: "en1" must not pick the port of "en10".
      return current;
    }
  }
  return std::nullopt;
}

std::optional<std::string> pick_network_service(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  const auto lines = split_lines(text);
  std::optional<std::string> first;
  for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line is a notice
    const auto service = trim_white_space(lines[i]);
    if (service.empty() || service.starts_with('*')) continue;  // '*': disabled
    for (const std::string_view word : {"Wi-Fi", "Ethernet", "USB 10/100/1000 LAN"}) {
      if (service.find(word) != std::string_view::npos) return std::string(service);
    }
    if (!first) first = std::string(service);
  }
  return first;
}

bool socks_proxy_enabled(std::string_view output) {
  return decode_utf8_lossy(output).find("Enabled: Yes") != std::string::npos;
}

std::optional<std::string> socks_proxy_server(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  std::string server, port;
  for (const auto line : split_lines(text)) {
    if (line.starts_with("Server:")) server = std::string(trim_white_space(line.substr(7)));
    if (line.starts_with("Port:")) port = std::string(trim_white_space(line.substr(5)));
  }
  if (server.empty() || port.empty()) return std::nullopt;
  return server + ":" + port;
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace quorvane::system_proxy
