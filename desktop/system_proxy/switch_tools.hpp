// How the Windows and macOS switches run their tools and say what they did, and what the two
// share: the user's settings kept in memory and the verification after a restore.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/process.hpp"
#include "desktop/records/result.hpp"
#include "desktop/system_proxy/platform_switch.hpp"
#include "desktop/system_proxy/saved_proxy_settings.hpp"
#include "desktop/system_proxy/tool_commands.hpp"

namespace quorvane::system_proxy {

struct SwitchTools {
  // Where "reg", "rundll32.exe" and "powershell.exe" are run from; empty: found on PATH.
  std::string windows_tools_dir;
  // Receives each status line the switch prints; standard output when empty.
  std::function<void(std::string_view)> print_line;
  // The pause after a refresh, for the settings to reach running programs.
  std::chrono::milliseconds refresh_pause{100};

  // The Windows tools from windows_tools_dir, the others from PATH; waited for, output
  // captured.
  records::Result<platform::ProcessOutput> run(const CommandLine& command) const;
  void print(std::string_view line) const;
};

// A switch whose every read and write is a run of the platform's tools, with the user's settings
// kept in memory from the first switch-on until a verified restore: nothing survives the run.
class ToolProxySwitch : public PlatformProxySwitch {
 public:
  // restore; once it has succeeded, forgets the saved copy, reads the setting again and switches
  // the proxy off when it still reads as on, a user's own proxy included.
  records::Result<void> restore_and_verify() final;
  Recovery recover() final { return {}; }

 protected:
  // `platform` names the setting in the printed lines: "Windows", "macOS".
  ToolProxySwitch(SwitchTools tools, std::string_view platform)
      : tools_(std::move(tools)), platform_(platform) {}

  // Reads the setting again: the command that switches the proxy off when it still reads as on;
  // none when it reads as off or cannot be read.
  virtual std::optional<CommandLine> command_if_still_on() = 0;
  // After that command has switched the proxy off.
  virtual void after_forcing_off() {}

  SwitchTools tools_;
  SavedProxySlot saved_;

 private:
  std::string_view platform_;
};

}  // namespace quorvane::system_proxy
