// QuorvaneVPN's window: the process start-up, the one window with the embedded page served
// under its own scheme, the bridge the page calls commands through, the link policy and the
// clean-up when the window closes.
//
// Threads: the GTK main loop owns every GTK and WebKit object; command tasks run on the worker
// pool and only post their reply back to the main loop.
#pragma once

#include <functional>
#include <vector>

#include "desktop/app/dispatcher.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvane::app {

struct ShellOptions {
  std::vector<CommandRow> extra_commands;  // added after the client's own table
  // Test builds only (the product's entry never sets it): called on the UI thread once the
  // window and its view exist, before the window is shown.
  std::function<void(GtkWidget* window, WebKitWebView* view)> on_window_created;
};

// Process entry: the start-up, then the event loop until the window has closed. Returns the exit
// status only when the shell cannot start (101) or another QuorvaneVPN of the user runs (0); a
// normal close ends the process with 0.
int run(ShellOptions options = {});

// Asks the window to close, as its close button does; callable from any thread.
void request_window_close();

}  // namespace quorvane::app
