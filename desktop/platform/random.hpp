// Identifiers from the operating system's secure random source.
#pragma once

#include <string>

namespace quorvane::platform {

// A random UUID version 4, lower-case and hyphenated.
std::string uuid_v4();

}  // namespace quorvane::platform
