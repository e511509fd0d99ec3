// Reading the system clipboard's text, where Windows would open its clipboard for
// CF_UNICODETEXT. On Linux: wl-paste under Wayland, xclip under X11, else no clipboard.
#pragma once

#include <memory>
#include <string>

#include "desktop/records/result.hpp"

namespace quorvane::platform {

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // The clipboard's text, or a description of why there is none.
  virtual records::Result<std::string> read_text() = 0;
};

// The desktop session's clipboard. The tool gets a bounded wait, so a clipboard owner that
// never answers cannot hold the caller.
std::unique_ptr<ClipboardReader> system_clipboard();

}  // namespace quorvane::platform
