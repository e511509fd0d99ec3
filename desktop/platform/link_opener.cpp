/*
 * Starts the program that handles an address and returns without waiting for it. The address's
 * scheme decides the path: a desktop application that GIO names as default is launched with the
 * address as its URI, and otherwise xdg-open receives it as an argument. On both paths
 * restore_user_mask runs in the new program before it executes, and a GError becomes the returned
 * message through take_message.
 */
#include "desktop/platform/link_opener.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "desktop/platform/process.hpp"
#include "desktop/platform/xdg.hpp"

namespace quorvane::platform {
namespace {

// Runs in the started program before it executes: the user's own file mask, not the private
// one this process keeps (umask is async-signal-safe).
void restore_user_mask(gpointer mask) {
  ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask)));
}

// Takes over the error: the text is copied out before g_error_free releases it, so the caller must
// not use the pointer again.
std::string take_message(GError* error, const std::string& otherwise) {
  if (!error) return otherwise;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Lets unique_ptr give back one GObject reference instead of calling delete, which GLib's objects
// do not allow.
template <class T>
struct GObjectFree {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectFree<T>>;

// Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child, so
// nothing of ours is left to reap; stdin, stdout and stderr are the null device.
constexpr GSpawnFlags kSpawnFlags = G_SPAWN_SEARCH_PATH;

records::Result<void> launch_desktop_app(GDesktopAppInfo* app, const std::string& uri) {
  // Both descriptors have to stay open through the launch call; UniqueFd closes our copies on
  // every return.
  const UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // A one-element list on the stack, so there is no list to free. The uri must outlive the call,
  // which it does as the caller's string.
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  // The user's mask travels inside the pointer argument itself, so the callback reads no memory of
  // ours and allocates nothing.
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
      app, &uris, nullptr, kSpawnFlags, restore_user_mask, GUINT_TO_POINTER(user_file_mask()),
      nullptr, nullptr, null_in.get(), null_out.get(), null_out.get(), &error);
  if (!ok) return records::fail(take_message(error, "the handler could not be started"));
  return {};
}

records::Result<void> launch_xdg_open(const std::string& uri) {
  // The address is one argv element and no shell is involved, so blanks, quotes and '&' in it
  // reach xdg-open as they are.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(kSpawnFlags | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL |
                                              G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, restore_user_mask,
                     GUINT_TO_POINTER(user_file_mask()), nullptr, &error)) {
    return records::fail(take_message(error, "xdg-open could not be started"));
  }
  return {};
}

}  // namespace

records::Result<void> open_with_default_handler(const std::string& uri) {
  // Gives a newly allocated string, or null when the text has no valid scheme. It is freed as soon
  // as the lookup below is done.
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) return records::fail("not an address: " + uri);
  GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme));
  g_free(scheme);
  // The launch call needs a GDesktopAppInfo, so a handler of another kind takes the xdg-open path
  // just as a missing one does.
  if (handler && G_IS_DESKTOP_APP_INFO(handler.get())) {
    return launch_desktop_app(G_DESKTOP_APP_INFO(handler.get()), uri);
  }
  return launch_xdg_open(uri);
}

}  // namespace quorvane::platform
