/*
 * Resolves a relative name against the folder of the running executable, found through the
 * /proc/self/exe link.
 */
#include "desktop/platform/resources.hpp"

#include <unistd.h>

namespace quorvane::platform {

records::Result<std::string> resource_path(std::string_view relative) {
  char exe[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  const auto n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return records::fail("cannot find the application's directory");
  std::string path(exe, static_cast<std::size_t>(n));
  path.resize(path.rfind('/') + 1);
  return path.append(relative);
}

}  // namespace quorvane::platform
