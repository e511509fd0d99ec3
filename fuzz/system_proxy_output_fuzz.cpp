// Arbitrary tool output into the readers of the system proxy switch: the registry tool's query
// output and the macOS route/networksetup listings. Decoded text must be valid UTF-8 (decoding
// again changes nothing) and a registry value comes back with single blanks and no blank ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/system_proxy/tool_commands.hpp"
#include "desktop/text/utf8.hpp"

namespace system_proxy = quorvane::system_proxy;
namespace text = quorvane::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);

  const auto decoded = text::decode_utf8_lossy(output);
  if (text::decode_utf8_lossy(decoded) != decoded) __builtin_trap();

  for (const std::string_view name : {"ProxyEnable", "ProxyServer", "ProxyOverride", ""}) {
    if (const auto value = system_proxy::find_registry_value(output, name)) {
      if (value->empty() || value->find("  ") != std::string::npos) __builtin_trap();
      if (text::trim(*value) != *value) __builtin_trap();
      (void)system_proxy::reads_as_enabled(*value);
    }
  }

  if (const auto interface = system_proxy::default_route_interface(output)) {
    (void)system_proxy::hardware_port_of(output, *interface);
  }
  (void)system_proxy::pick_network_service(output);
  (void)system_proxy::socks_proxy_enabled(output);
  if (const auto server = system_proxy::socks_proxy_server(output))
    (void)system_proxy::split_host_port(*server);
  return 0;
}
