// Stand-in for powershell.exe as the proxy switch calls it: "-Command" with one statement
// "& {[Microsoft.Win32.Registry]::SetValue('<key>', '<name>', <number>, 'DWord')}", which
// writes that REG_DWORD into the registry file. Anything else fails.
#include <iostream>
#include <regex>
#include <string>

#include "desktop/platform/registry_store.hpp"

namespace platform = quorvane::platform;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-Command") {
    std::cerr << "powershell.exe: only -Command <statement> is supported\n";
    return 1;
  }
  static const std::regex statement(
      R"(& \{\[Microsoft\.Win32\.Registry\]::SetValue\('([^']+)', '([^']+)', ([0-9]{1,9}), 'DWord'\)\})");
  std::smatch m;
  const std::string command = argv[2];
  if (!std::regex_match(command, m, statement)) {
    std::cerr << "powershell.exe: unsupported statement\n";
    return 1;
  }
  const auto key = platform::canonical_key(m[1].str());
  const platform::RegistryLock lock(platform::registry_file_path());
  auto store = platform::RegistryStore::load(platform::registry_file_path());
  if (!key || !store) {
    std::cerr << "powershell.exe: registry not available\n";
    return 1;
  }
  store->put(platform::RegistryValue{*key, m[2].str(), "REG_DWORD", std::to_string(std::stoul(m[3].str()))});
  return store->save(platform::registry_file_path()) ? 0 : 1;
}
