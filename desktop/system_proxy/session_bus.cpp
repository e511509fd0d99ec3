#include "desktop/system_proxy/session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace quorvane::system_proxy {

bool session_bus_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    // Without an address GIO would try to start a bus; only the standard socket counts.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!runtime || !*runtime || ::stat((std::string(runtime) + "/bus").c_str(), &st) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      return false;
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

}  // namespace quorvane::system_proxy
