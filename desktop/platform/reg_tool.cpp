// Stand-in for the Windows registry tool `reg`: query, add and delete of single values, with
// the real tool's output (CRLF lines, four-blank columns, REG_DWORD shown as 0x<hex>) and exit
// codes (1 for a value that does not exist), on the file of registry_store.hpp.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/registry_store.hpp"

namespace platform = quorvane::platform;

namespace {

constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\r\n";
constexpr const char* kDone = "The operation completed successfully.\r\n";

int usage_error(const std::string& operation) {
  std::cerr << "ERROR: Invalid syntax.\r\nType \"REG " << operation << " /?\" for usage.\r\n";
  return 1;
}

// Takes / or - as the lead and folds case in `arg` only, so `name` must be lower case: "/V"
// matches "v", while "/ve" fails on its length.
bool is_switch(const std::string& arg, const char* name) {
  if (arg.size() != 1 + std::char_traits<char>::length(name)) return false;
  if (arg[0] != '/' && arg[0] != '-') return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(arg[i])) != name[i - 1]) return false;
  }
  return true;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Switches {
  std::optional<std::string> value;  // /v
  std::optional<std::string> type;   // /t
  std::optional<std::string> data;   // /d
  bool force = false;                // /f
};

// Gives nothing when an argument is unknown or a switch lacks its value. When a switch is
// repeated, the last one wins.
std::optional<Switches> read_switches(const std::vector<std::string>& args) {
  Switches s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // Steps `i` past the value, so the loop does not read it as a switch. The value is taken as it
    // stands: "/v /f" means a value named "/f".
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (is_switch(a, "v")) {
      if (!(s.value = next())) return std::nullopt;
    } else if (is_switch(a, "t")) {
      if (!(s.type = next())) return std::nullopt;
    } else if (is_switch(a, "d")) {
      if (!(s.data = next())) return std::nullopt;
    } else if (is_switch(a, "f")) {
      s.force = true;
    } else {
      return std::nullopt;
    }
  }
  return s;
}

// REG_DWORD data as the tool accepts it: decimal, or hexadecimal after 0x; 32 bits.
std::optional<std::uint32_t> read_dword(const std::string& text) {
  // For "0x1F" the prefix is dropped and the digits give 1, then 1 * 16 + 15 = 31. A bare "0x" is
  // too short for the prefix test, stays decimal and is refused at the x; signs and blanks are
  // refused as well.
  if (text.empty()) return std::nullopt;
  std::string digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    base = 16;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * base + d;
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
    // 4294967295 passes, 4294967296 does not.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string shown_data(const platform::RegistryValue& v) {
  if (v.type == "REG_DWORD") {
    // Stored in decimal; a hand-edited file with something else shows as the tool's 0x0.
    const auto number = read_dword(v.data).value_or(0);
    // Needs at most 11 bytes: "0x", eight digits and the terminator.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(number));
    return hex;
  }
  return v.data;
}

// Without /f the real tool asks on its console; our stdin is /dev/null, so that is a "no".
bool confirmed(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  // Only the first letter counts; end of input and an empty line both mean no.
  if (std::getline(std::cin, answer) && !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y')) {
    return true;
  }
  std::cout << "The operation was cancelled by the user.\r\n";
  return false;
}

// Returns the exit code for main, and reports success only after the store has been written.
int save(const platform::RegistryStore& store, const std::string& path) {
  if (auto saved = store.save(path); !saved) {
    std::cerr << "ERROR: Access is denied.\r\n";
    return 1;
  }
  std::cout << kDone;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n";
    return 1;
  }
  const std::string operation = upper(args[0]);
  if (operation != "QUERY" && operation != "ADD" && operation != "DELETE") {
    std::cerr << "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n";
    return 1;
  }
  // Maps short and long root names to one spelling, so HKCU and HKEY_CURRENT_USER reach the same
  // stored values.
  const auto key = platform::canonical_key(args[1]);
  if (!key) {
    std::cerr << "ERROR: Invalid key name.\r\nType \"REG " << operation << " /?\" for usage.\r\n";
    return 1;
  }
  const auto switches = read_switches({args.begin() + 2, args.end()});
  if (!switches) return usage_error(operation);

  const std::string path = platform::registry_file_path();
  // Taken before the load and held until main returns, so that another run using the same lock
  // cannot change the file between this run's load and its save. A question to the user is also
  // asked while it is held.
  const platform::RegistryLock lock(path);
  auto store = platform::RegistryStore::load(path);
  if (!store) {
    std::cerr << "ERROR: Access is denied.\r\n";
    return 1;
  }

  if (operation == "QUERY") {
    if (switches->type || switches->data || switches->force) return usage_error(operation);
    // These point into the store's own list, so the store must not change before they are printed.
    std::vector<const platform::RegistryValue*> shown;
    if (switches->value) {
      if (const auto* v = store->find(*key, *switches->value)) shown.push_back(v);
    } else {
      shown = store->values_of(*key);
    }
    // Only values are stored, so a key that has none is reported just like one that does not
    // exist.
    if (shown.empty()) {
      std::cerr << kNotFound;
      return 1;
    }
    std::cout << "\r\n" << *key << "\r\n";
    for (const auto* v : shown) {
      std::cout << "    " << v->name << "    " << v->type << "    " << shown_data(*v) << "\r\n";
    }
    std::cout << "\r\n";
    return 0;
  }

  if (!switches->value) return usage_error(operation);
  const std::string& name = *switches->value;

  if (operation == "ADD") {
    // Without /t the value is a string, and without /d its data is empty. For REG_DWORD empty data
    // is a usage error, because read_dword refuses it.
    const std::string type = upper(switches->type.value_or("REG_SZ"));
    std::string data = switches->data.value_or("");
    if (type == "REG_DWORD") {
      const auto number = read_dword(data);
      if (!number) return usage_error(operation);
      // Stored in decimal whatever the input form: "0x1F" becomes "31", which a query shows as
      // 0x1f.
      data = std::to_string(*number);
    } else if (type != "REG_SZ") {
      return usage_error(operation);
    }
    // Asks only when the value exists and /f is absent. A "no" ends with code 1 before the store
    // is touched.
    if (!switches->force && store->find(*key, name) &&
        !confirmed("Value " + name + " exists, overwrite")) {
      return 1;
    }
    store->put(platform::RegistryValue{*key, name, type, std::move(data)});
    return save(*store, path);
  }

  // DELETE
  if (switches->type || switches->data) return usage_error(operation);
  // Looked up before asking, so a missing value gives the not-found error and no question.
  if (!store->find(*key, name)) {
    std::cerr << kNotFound;
    return 1;
  }
  if (!switches->force && !confirmed("Delete the registry value " + name)) return 1;
  store->erase(*key, name);
  return save(*store, path);
}
