// zarvex-client: does nothing until told to over its local control API.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/cmd/app.hpp"
#include "core/settings.hpp"

namespace {

void usage(std::FILE* to, const char* argv0) {
  std::fprintf(to,
               "Usage of %s:\n"
               "  -port int\n"
               "    \tAPI 服务端口 (default %d)\n",
               argv0, zarvex::settings::kApiPort);
}

// Go-style flags: -port N, -port=N, --port N; -h and -help print the usage.
int parse_flags(int argc, char** argv, int& port) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    if (a == "--") break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      usage(stderr, argv[0]);
      return 0;
    }
    if (name != "port") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      usage(stderr, argv[0]);
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -port\n");
        usage(stderr, argv[0]);
        return 2;
      }
      value = argv[++i];
    }
    try {
      std::size_t used = 0;
      long long v = std::stoll(value, &used, 0);
      if (used != value.size() || v < INT32_MIN || v > INT32_MAX) throw std::out_of_range("port");
      port = static_cast<int>(v);
    } catch (const std::exception&) {
      std::fprintf(stderr, "invalid value \"%s\" for flag -port: parse error\n", value.c_str());
      usage(stderr, argv[0]);
      return 2;
    }
  }
  return -1;
}

// Each relayed connection holds two or three descriptors, and the usual soft limit of 1024
// would cap the proxy far below what the kernel allows this process.
void raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = zarvex::settings::kApiPort;
  if (int rc = parse_flags(argc, argv, port); rc >= 0) return rc;
  raise_open_file_limit();
  int rc = zarvex::app::run(port);
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads may still be blocked in look-ups: leave without running static destructors.
  _exit(rc);
}
