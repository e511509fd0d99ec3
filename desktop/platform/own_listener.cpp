/*
 * Answers from /proc/self/fd whether this process holds a listening IPv4 socket for a port.
 * listening_here passes each descriptor number to listens_on until one fits, and
 * wait_until_listening_here repeats that against a steady-clock deadline. No connection is made
 * and nothing is remembered, so an answer holds for the moment of the call.
 */
#include "desktop/platform/own_listener.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace quorvane::platform {
namespace {

bool listens_on(int fd, std::uint16_t port) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int accepting = 0;
  socklen_t length = sizeof accepting;
  // SO_ACCEPTCONN is set once listen() has been called, so a socket that is merely bound or
  // connected is turned away.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) {
    return false;
  }
  sockaddr_in address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
    return false;
  }
  // The INADDR constants are in host byte order, hence the conversion. A socket bound to one
  // particular outside address does not count.
  const auto host = ntohl(address.sin_addr.s_addr);
  return host == INADDR_LOOPBACK || host == INADDR_ANY;
}

}  // namespace

bool listening_here(std::uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  // The open directory is itself in the listing, so its descriptor is skipped below.
  const int own = ::dirfd(dir);
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Passes over "." and "..", which are not numbers.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    found = listens_on(static_cast<int>(fd), port);
  }
  ::closedir(dir);
  return found;
}

bool wait_until_listening_here(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!listening_here(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorvane::platform
