// What the system proxy switch does on every platform. One implementation per platform (Linux:
// linux_switch.hpp, Windows: windows_switch.hpp, macOS: macos_switch.hpp); ProxySwitch picks one
// and guards its switch-on.
//
// Every operation runs child processes or desktop calls and waits for them: call it from the
// blocking pool, never on an I/O thread or the GTK thread.
#pragma once

#include <string>

#include "desktop/records/result.hpp"
#include "desktop/system_proxy/proxy_address.hpp"

namespace quorvane::system_proxy {

// What a switch-on did.
enum class ProxyOutcome {
  set,     // the system proxy now points at ours
  manual,  // no supported setting: applications must be pointed at our proxy by hand
};

// What the start-up check did with settings a previous run left switched on.
struct Recovery {
  enum class Result {
    nothing,        // nothing saved, or the user has changed the setting since
    restored,       // the user's settings are back
    damaged,        // the saved file cannot be read: the setting is left alone
    failed,         // the setting could not be read or written
    other_instance  // another QuorvaneVPN of this user holds the switch
  };
  Result result = Result::nothing;
  std::string notice;  // for the user: what happened and what to do
};

class PlatformProxySwitch {
 public:
  virtual ~PlatformProxySwitch() = default;

  // Saves the user's settings (a second switch-on keeps the first copy), then points the
  // system proxy at `proxy`.
  virtual records::Result<ProxyOutcome> switch_on(const ProxyAddress& proxy) = 0;
  // Puts the saved settings back, or switches the proxy off when nothing is saved. Keeps the
  // saved copy.
  virtual records::Result<void> restore() = 0;
  // restore; once it has succeeded, forgets the saved copy and switches off a proxy that is
  // still on. A failed restore leaves the saved copy for the caller's force_off.
  virtual records::Result<void> restore_and_verify() = 0;
  // The last resort when a restore has failed: the proxy switched off, every failure ignored.
  virtual void force_off() = 0;
  // Prints the state and returns "代理启用: {}\n代理服务器: {}"; never fails.
  virtual std::string status() = 0;
  // At start, before any switch-on: puts back what a run that ended without its clean-up (a
  // crash, SIGKILL) left pointing at our proxy.
  virtual Recovery recover() = 0;
};

}  // namespace quorvane::system_proxy
