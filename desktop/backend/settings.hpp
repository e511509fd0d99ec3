// Values of the backend client that the build fixes and the run may override.
#pragma once

#include <string>

namespace quorvane::backend {

// The backend key as 64 hex digits: QUORVANE_BACKEND_KEY when set and not empty, else the
// build's value. Read once, at the first call. Never logged.
const std::string& backend_key_hex();

// "okhttp/" + the operating system's name + "/" + the app version.
const char* user_agent();

}  // namespace quorvane::backend
