// Stand-in for powershell.exe as the proxy switch calls it: "-Command" with one statement
// "& {[Microsoft.Win32.Registry]::SetValue('<key>', '<name>', <number>, 'DWord')}", which
// writes that REG_DWORD into the registry file. Anything else fails.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/registry_store.hpp"

namespace platform = quorvane::platform;

namespace {

// The number stays text because the registry value built in main takes it as text.
struct DwordStatement {
  std::string key, name, number;
};

// "<prefix>key', 'name', number<suffix>" with a non-empty key and name and 1-9 digits.
std::optional<DwordStatement> read_statement(std::string_view s) {
  constexpr std::string_view prefix = "& {[Microsoft.Win32.Registry]::SetValue('";
  constexpr std::string_view suffix = ", 'DWord')}";
  // The prefix holds no comma and the suffix starts with one, so the two cannot overlap and the
  // length worked out below cannot wrap round.
  if (!s.starts_with(prefix) || !s.ends_with(suffix)) return std::nullopt;
  s = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
  const auto key_end = s.find("', '");
  // A position of 0 means an empty key.
  if (key_end == 0 || key_end == std::string_view::npos) return std::nullopt;
  DwordStatement st{std::string(s.substr(0, key_end)), "", ""};
  // Skips the four characters of "', '", which leaves "name', number".
  s.remove_prefix(key_end + 4);
  const auto name_end = s.find("', ");
  if (name_end == 0 || name_end == std::string_view::npos) return std::nullopt;
  st.name = std::string(s.substr(0, name_end));
  st.number = std::string(s.substr(name_end + 3));
  // The searches stop at the first separator, so a quote still inside a part means the statement
  // was not of the simple form. Nine digits reach 999999999 at most, below the 4294967295 a DWORD
  // can hold, so the conversion below cannot overflow.
  if (st.key.find('\'') != std::string::npos || st.name.find('\'') != std::string::npos ||
      st.number.empty() || st.number.size() > 9 ||
      st.number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // The round trip drops leading zeros: "007" is stored as "7".
  st.number = std::to_string(std::stoul(st.number));
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-Command") {
    std::cerr << "powershell.exe: only -Command <statement> is supported\n";
    return 1;
  }
  const auto value = read_statement(argv[2]);
  if (!value) {
    std::cerr << "powershell.exe: unsupported statement\n";
    return 1;
  }
  const auto key = platform::canonical_key(value->key);
  // Taken before the load and held to the end of main, so loading, changing and saving the store
  // happen under one lock.
  const platform::RegistryLock lock(platform::registry_file_path());
  auto store = platform::RegistryStore::load(platform::registry_file_path());
  // Both results are dereferenced below, so a bad key or a store that did not load has to end
  // here.
  if (!key || !store) {
    std::cerr << "powershell.exe: registry not available\n";
    return 1;
  }
  store->put(platform::RegistryValue{*key, value->name, "REG_DWORD", value->number});
  // A failed save shows only in the exit status; no message is printed for it.
  return store->save(platform::registry_file_path()) ? 0 : 1;
}
