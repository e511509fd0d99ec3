/*
 * Supplies the backend key text, preferring a non-empty environment value over the built-in one,
 * and the user agent string from the app's settings.
 */
#include "desktop/backend/settings.hpp"

#include <cstdlib>

#include "desktop/settings.hpp"

namespace quorvane::backend {

const std::string& backend_key_hex() {
  static const std::string key = [] {
    const char* env = std::getenv("QUORVANE_BACKEND_KEY");
    return std::string(env && *env ? env : settings::kBackendKeyHex);
  }();
  return key;
}

const char* user_agent() {
  return settings::kUserAgent;
}

}  // namespace quorvane::backend
