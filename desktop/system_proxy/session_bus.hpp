// The user's D-Bus session bus, where dconf takes GSettings' writes and KDE applications hear
// that their settings changed.
#pragma once

namespace quorvane::system_proxy {

// Whether the session bus can be reached, without starting one (GIO would try to launch a bus
// when no address is known).
bool session_bus_reachable();

}  // namespace quorvane::system_proxy
