// Reading the system clipboard's text, where Windows would open its clipboard for
// CF_UNICODETEXT. The desktop's own clipboard is GTK's (app/gtk_clipboard.hpp); tests bring
// their own.
#pragma once

#include "desktop/records/result.hpp"

#include <string>

namespace quorvane::platform {

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // The clipboard's text, or a description of why there is none.
  virtual records::Result<std::string> read_text() = 0;
};

}  // namespace quorvane::platform
