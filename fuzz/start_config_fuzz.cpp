// Control API request bodies: the JSON reader, the start configuration and its fake DNS
// settings, and the writer of what is read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/internal/config/config.hpp"
#include "core/pkg/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = zarvex::json::parse_exactly(text);
  if (!body) return 0;
  (void)zarvex::json::write(*body);
  const zarvex::json::Value* raw = zarvex::json::lookup(*body, "config");
  auto cfg = zarvex::config::read_config(raw ? *raw : *body);
  if (!cfg) return 0;
  (void)zarvex::config::check_usable(*cfg);
  (void)zarvex::config::parse_fakedns_config(cfg->client.fakedns);
  (void)zarvex::json::write(zarvex::config::config_view(*cfg));
  return 0;
}
