// Opening an address with the user's default handler (the browser for web addresses): GIO's
// choice of handler for the scheme, started detached with no input or output of ours, and not
// waited for; xdg-open the same way when GIO names none.
#pragma once

#include <string>

#include "desktop/records/result.hpp"

namespace quorvane::platform {

// Returns once the handler has been started; the error is GIO's (or the system's) text.
records::Result<void> open_with_default_handler(const std::string& uri);

}  // namespace quorvane::platform
