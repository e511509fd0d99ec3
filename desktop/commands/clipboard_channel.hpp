// The command read_channel_from_clipboard: a sales channel's invite code, put on the clipboard
// as Base64 of {"qd": "<code>"}. Answers {"invite_code", "success": true} or
// {"reason", "success": false}; never fails, stores nothing, never prints the clipboard text.
#pragma once

#include <string>
#include <string_view>

#include "desktop/platform/clipboard.hpp"
#include "desktop/records/schema.hpp"

namespace quorvane::commands {

// The check on the clipboard the caller brings (the desktop's: app/gtk_clipboard.hpp).
records::Json read_channel_from(platform::ClipboardReader& clipboard);

}  // namespace quorvane::commands
