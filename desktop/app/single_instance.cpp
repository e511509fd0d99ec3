#include "desktop/app/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "desktop/platform/xdg.hpp"
#include "desktop/system_proxy/session_bus.hpp"

namespace quorvane::app {
namespace {

constexpr char kApplicationId[] = "net.quorvane.QuorvaneVPN";

std::function<void()>& raise_window() {
  static std::function<void()> raise;
  return raise;
}

void on_activate(GApplication*, gpointer) {
  std::cout << "[启动] 又一次启动请求显示窗口" << std::endl;
  if (raise_window()) raise_window()();
}

// In the user's state folder: it is the user's whoever runs the program, in every session.
std::string lock_path() {
  auto folder = platform::private_directory(platform::xdg_state_home());
  return (folder ? *folder : platform::xdg_state_home()) + "/instance.lock";
}

// True when this process holds the lock (for its whole life); a lock file that cannot be made
// does not stop the start.
bool hold_user_lock() {
  const std::string path = lock_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "[启动] 无法创建实例锁 " << path << std::endl;
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // fd stays open: the lock stays held
  ::close(fd);
  return false;
}

}  // namespace

InstanceClaim claim_single_instance(std::function<void()> raise) {
  raise_window() = std::move(raise);
  // Without a reachable bus GIO would try to start one of its own: the lock decides alone.
  if (system_proxy::session_bus_reachable()) {
    static GApplication* app = g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      std::cerr << "[启动] 无法在会话总线上注册: " << (error ? error->message : "") << std::endl;
      if (error) g_error_free(error);
    } else if (g_application_get_is_remote(app)) {
      g_application_activate(app);
      if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
      return InstanceClaim::raised_other;
    }
  }
  return hold_user_lock() ? InstanceClaim::first : InstanceClaim::other_running;
}

}  // namespace quorvane::app
