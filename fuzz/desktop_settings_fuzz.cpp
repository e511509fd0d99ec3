// Arbitrary files into the readers of the Linux proxy switch: the saved settings file (anything
// it accepts writes back to the same settings) and KDE's kioslaverc (an entry set into any file
// reads back as set, once).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/platform/kconfig_file.hpp"
#include "desktop/system_proxy/desktop_proxy_rules.hpp"

namespace platform = quorvane::platform;
namespace system_proxy = quorvane::system_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto saved = system_proxy::decode_saved_settings(input)) {
    auto again = system_proxy::decode_saved_settings(system_proxy::encode_saved_settings(*saved));
    if (!again || !(*again == *saved)) __builtin_trap();
    system_proxy::SettingValues current;
    for (const auto& v : saved->values) current.push_back({v.scope, v.key, v.value, v.value.value_or("")});
    (void)system_proxy::points_at(saved->kind, current, saved->proxy);
    (void)system_proxy::proxy_state(saved->kind, current);
    (void)system_proxy::restore_values(*saved, current);
  }

  for (const auto& entry : platform::kconfig_group_entries(input, "Proxy Settings")) {
    if (platform::kconfig_unescape(platform::kconfig_escape(entry.value)) != entry.value) {
      __builtin_trap();
    }
  }
  // The second half of the input as a value set into the first half as a file.
  const std::string_view file = input.substr(0, size / 2);
  const std::string value(input.substr(size / 2));
  const std::string edited = platform::kconfig_set(file, "Proxy Settings", "httpProxy", value);
  int found = 0;
  for (const auto& entry : platform::kconfig_group_entries(edited, "Proxy Settings")) {
    if (entry.key != "httpProxy") continue;
    ++found;
    if (entry.value != value) __builtin_trap();
  }
  if (found != 1) __builtin_trap();
  const std::string removed = platform::kconfig_set(edited, "Proxy Settings", "httpProxy", std::nullopt);
  for (const auto& entry : platform::kconfig_group_entries(removed, "Proxy Settings")) {
    if (entry.key == "httpProxy") __builtin_trap();
  }
  (void)system_proxy::gvariant_string_value(input);
  return 0;
}
