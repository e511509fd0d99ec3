// The shell with a test page and three test commands: smoke_task answers from the worker pool,
// smoke_copy puts text on the desktop's clipboard as another program would, smoke_report prints
// what the page saw and then closes the window as its close button would.
#include <gtk/gtk.h>

#include <iostream>
#include <thread>

#include "desktop/app/shell.hpp"

using namespace quorvane::app;

int main() {
  const auto ui_thread = std::this_thread::get_id();
  ShellOptions options;
  options.extra_commands.push_back(command(
      "smoke_task", Runs::task,
      [ui_thread](const AppHandle*) -> CommandResult {
        return Json{{"on_ui_thread", std::this_thread::get_id() == ui_thread}};
      },
      AppHandleArg{}));
  options.extra_commands.push_back(command(
      "smoke_copy", Runs::inline_on_ui,
      [](std::string text) -> CommandResult {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
        return Json(nullptr);
      },
      TextArg{"text"}));
  options.extra_commands.push_back(command(
      "smoke_report", Runs::inline_on_ui,
      [](std::string report) -> CommandResult {
        std::cout << "smoke report: " << report << std::endl;
        request_window_close();
        return Json("reported");
      },
      TextArg{"report"}));
  return run(std::move(options));
}
