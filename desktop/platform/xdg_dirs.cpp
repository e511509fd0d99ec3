/*
 * Finds the config and state folders, taking an absolute value from the environment or appending
 * the default to the home directory.
 */
#include "desktop/platform/xdg_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvane::platform {
namespace {

std::string home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // With HOME unset or empty, the password entry of the real user id supplies the directory.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// A relative value is invalid by the rules and ignored.
std::string base(const char* variable, const char* below_home) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
  return home() + "/" + below_home;
}

}  // namespace

std::string xdg_config_home() {
  return base("XDG_CONFIG_HOME", ".config");
}

std::string xdg_state_home() {
  return base("XDG_STATE_HOME", ".local/state");
}

}  // namespace quorvane::platform
