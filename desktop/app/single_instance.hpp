// One QuorvaneVPN per user: two would contend for the local proxy's port, the core and the
// user's saved proxy settings, and one's close would end the other's tunnel.
#pragma once

#include <functional>

namespace quorvane::app {

enum class InstanceClaim {
  first,          // this process is the user's QuorvaneVPN
  raised_other,   // another one runs in this session: it was asked to show its window
  other_running,  // another one holds the user's lock (no session bus, or another session)
};

// Claims the user's instance, before the window or anything of the user's is touched: the
// application id on the session bus (a GApplication: a later start in this session activates
// this one, and `raise` runs on the main loop), then a lock file in the user's state folder,
// which also holds where there is no session bus and across sessions. Kept for the process life.
InstanceClaim claim_single_instance(std::function<void()> raise);

}  // namespace quorvane::app
