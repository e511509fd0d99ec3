/*
 * Reads the clipboard's text by running the session's command-line tool, wl-paste or xclip, chosen
 * from the environment at each read, and returns its output or a reason for the failure.
 */
#include "desktop/platform/clipboard.hpp"

#include <chrono>
#include <cstdlib>

#include "desktop/platform/process.hpp"

namespace quorvane::platform {
namespace {

constexpr std::chrono::milliseconds kToolWait{2000};

// The tool's output when it exits 0; a clipboard without text makes both tools exit non-zero.
records::Result<std::string> read_with(const std::string& tool, std::vector<std::string> args) {
  auto run = run_process(tool, args, RunOptions{kToolWait});
  // An error from the run itself carries the tool's name; a non-zero exit is reported below as
  // missing text.
  if (!run) return records::fail(tool + ": " + run.error());
  if (!run->success()) return records::fail("the clipboard holds no text");
  return std::move(run->stdout_text);
}

class SessionClipboard final : public ClipboardReader {
 public:
  records::Result<std::string> read_text() override {
    // An empty variable counts as unset. If wl-paste fails, xclip isn't tried.
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w)
      return read_with("wl-paste", {"--no-newline", "--type", "text/plain"});
    if (const char* x = std::getenv("DISPLAY"); x && *x)
      return read_with("xclip", {"-o", "-selection", "clipboard"});
    return records::fail("no clipboard: neither a Wayland nor an X11 session");
  }
};

}  // namespace

std::unique_ptr<ClipboardReader> system_clipboard() {
  return std::make_unique<SessionClipboard>();
}

}  // namespace quorvane::platform
