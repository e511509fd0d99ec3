// Stand-in for rundll32.exe as the proxy switch calls it: the two WinINet refresh command
// lines are accepted and each run appends its arguments as one line to the refresh log beside
// the registry file, so tests can see that a refresh happened. Anything else fails.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/platform/registry_store.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::vector<std::string>> known{
      {"wininet.dll,InternetSetOption"},
      {"wininet.dll,InternetSetOptionW", "0", "37", "0", "0"},
  };
  bool accepted = false;
  for (const auto& k : known) accepted = accepted || k == args;
  if (!accepted) {
    std::cerr << "rundll32.exe: not a WinINet refresh\n";
    return 1;
  }
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  std::ofstream log(quorvane::platform::refresh_log_path(), std::ios::app);
  log << line << '\n';
  return log.flush() ? 0 : 1;
}
