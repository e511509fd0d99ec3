// The desktop's clipboard, read through GTK's own on the main loop: the reader posts the request
// there and waits for the answer, with a bound, so no worker ever touches GTK and a clipboard
// owner that never answers cannot hold a command. Never call it on the main loop's thread.
#pragma once

#include <chrono>
#include <memory>

#include "desktop/platform/clipboard.hpp"

namespace quorvane::app {

inline constexpr std::chrono::seconds kClipboardWait{2};

std::shared_ptr<platform::ClipboardReader> gtk_clipboard(
    std::chrono::milliseconds wait = kClipboardWait);

}  // namespace quorvane::app
