// The per-user registry values that the Windows tool stand-ins (reg, rundll32.exe,
// powershell.exe) read and write. One small text file, so tests point each run at a registry
// of their own; nothing here touches the desktop's real proxy settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/records/result.hpp"

namespace quorvane::platform {

// QV_REGISTRY_FILE when set, else $XDG_CONFIG_HOME/quorvane/registry (~/.config when unset).
std::string registry_file_path();
// Where the rundll32.exe stand-in records each WinINet refresh: beside the registry file.
std::string refresh_log_path();

// A key name with its root written out in full ("HKCU\x" -> "HKEY_CURRENT_USER\x"); absent
// when the root is none of the five the registry tool knows.
std::optional<std::string> canonical_key(std::string_view key);

struct RegistryValue {
  std::string key;   // canonical
  std::string name;
  std::string type;  // "REG_SZ" or "REG_DWORD"
  std::string data;  // REG_DWORD: the number in decimal
};

// Held across a tool's load, change and save, so tools run at the same time lose no write.
class RegistryLock {
 public:
  explicit RegistryLock(const std::string& path);  // waits for "<path>.lock"
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  ~RegistryLock();

 private:
  int fd_ = -1;
};

class RegistryStore {
 public:
  // A missing file is an empty registry.
  static records::Result<RegistryStore> load(const std::string& path);
  // Written to a temporary file and renamed over the old one.
  records::Result<void> save(const std::string& path) const;

  // Key and value names compare without regard to ASCII case, as the registry does.
  const RegistryValue* find(std::string_view key, std::string_view name) const;
  std::vector<const RegistryValue*> values_of(std::string_view key) const;
  void put(RegistryValue value);
  bool erase(std::string_view key, std::string_view name);

 private:
  std::vector<RegistryValue> values_;
};

}  // namespace quorvane::platform
