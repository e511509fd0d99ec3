// The application's resources: files that ship beside the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/records/result.hpp"

namespace quorvane::platform {

// The running application as command bodies see it: resolves a path below the application's
// resource directory to an absolute one, or fails with a text.
using AppHandle = std::function<records::Result<std::string>(std::string_view relative)>;

// This program's own: the directory the executable sits in.
records::Result<std::string> resource_path(std::string_view relative);

}  // namespace quorvane::platform
