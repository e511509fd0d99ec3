// The client's command table: one row per command the page may call, each naming its body in
// commands/ and the readers of its arguments.
#pragma once

#include <memory>
#include <vector>

#include "desktop/app/dispatcher.hpp"
#include "desktop/platform/clipboard.hpp"

namespace quorvane::app {

// `clipboard`: what read_channel_from_clipboard reads (the desktop's, app/gtk_clipboard.hpp).
std::vector<CommandRow> command_table(std::shared_ptr<platform::ClipboardReader> clipboard);

}  // namespace quorvane::app
