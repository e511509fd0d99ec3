// The desktop client's local HTTP proxy as a process of its own, so the browser-path benchmark
// can measure its CPU and memory apart from everything else:
//   browser_path_proxy LISTEN_PORT SOCKS_PORT
// serves 127.0.0.1:LISTEN_PORT into the SOCKS5 port 127.0.0.1:SOCKS_PORT, as QuorvaneVPN does
// after a connect, until its standard input closes.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "desktop/local_proxy/http_proxy.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: browser_path_proxy LISTEN_PORT SOCKS_PORT\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // As QuorvaneVPN does at start: each tunnel holds six descriptors (two sockets, two pipes).
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  quorvane::local_proxy::start_http_proxy(static_cast<std::uint16_t>(std::atoi(argv[1])),
                                          static_cast<std::uint16_t>(std::atoi(argv[2])));
  for (int c; (c = std::getchar()) != EOF;) {
  }
  std::fflush(stdout);
  _exit(0);
}
