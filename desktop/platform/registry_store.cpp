/*
 * Holds registry values as a flat list in memory and as a text file with one escaped,
 * tab-separated line per value. A caller that changes the file works out its path, takes a
 * RegistryLock on it, loads a store, edits it and saves it, keeping the lock for the whole span so
 * that no other holder's change is lost. Keys and names are matched without regard to ASCII case.
 */
#include "desktop/platform/registry_store.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvane::platform {
namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One value per line, fields split by tabs; backslash, tab, CR and LF escaped in each field.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Undoes escape. A raw tab can only be a separator, since escape writes tabs inside a field as \t.
// After a backslash any character other than t, n or r stands for itself, which covers the doubled
// backslash; a lone one at the end of the line is kept.
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char n = line[++i];
      fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

std::string registry_file_path() {
  // A variable that is set but empty counts as unset, here and below.
  if (const char* file = std::getenv("QV_REGISTRY_FILE"); file && *file) return file;
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    base = ".config";
  }
  return base + "/quorvane/registry";
}

// Lies beside the registry file, so QV_REGISTRY_FILE moves both.
std::string refresh_log_path() {
  const std::filesystem::path registry(registry_file_path());
  return (registry.parent_path() / "wininet-refresh.log").string();
}

// Only the root is normalised; the rest keeps its case. "hkcu\Software\" splits into "hkcu" and
// "\Software\", loses the trailing backslash and becomes "HKEY_CURRENT_USER\Software". An unknown
// root gives nothing.
std::optional<std::string> canonical_key(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> roots{{
      {"HKCU", "HKEY_CURRENT_USER"},
      {"HKEY_CURRENT_USER", "HKEY_CURRENT_USER"},
      {"HKLM", "HKEY_LOCAL_MACHINE"},
      {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"},
      {"HKCR", "HKEY_CLASSES_ROOT"},
      {"HKEY_CLASSES_ROOT", "HKEY_CLASSES_ROOT"},
      {"HKU", "HKEY_USERS"},
      {"HKEY_USERS", "HKEY_USERS"},
      {"HKCC", "HKEY_CURRENT_CONFIG"},
      {"HKEY_CURRENT_CONFIG", "HKEY_CURRENT_CONFIG"},
  }};
  const auto slash = key.find('\\');
  const std::string_view root = key.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : key.substr(slash);
  while (rest.size() > 1 && rest.back() == '\\') rest.remove_suffix(1);
  // The loop above stops at one character, so the single backslash of "HKCU\" is dropped here.
  if (rest == "\\") rest = "";
  for (const auto& [alias, full] : roots) {
    if (same_name(root, alias)) return std::string(full) + std::string(rest);
  }
  return std::nullopt;
}

RegistryLock::RegistryLock(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // The lock sits on a file of its own because save replaces the registry file by renaming; a lock
  // on that file would stay with the replaced one.
  fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    // Blocks until the lock is free, and tries again when a signal interrupts the wait.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

RegistryLock::~RegistryLock() {
  // Closing the descriptor releases the lock; the lock file itself stays on disk.
  if (fd_ >= 0) ::close(fd_);
}

records::Result<RegistryStore> RegistryStore::load(const std::string& path) {
  RegistryStore store;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that does not exist yet is an empty store, not an error.
    if (errno == ENOENT) return store;
    return records::fail(std::system_category().message(errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    auto fields = split_fields(line);
    // A line without exactly four fields is skipped, so saving this store writes the file without
    // it.
    if (fields.size() != 4) continue;
    store.values_.push_back(RegistryValue{std::move(fields[0]), std::move(fields[1]),
                                          std::move(fields[2]), std::move(fields[3])});
  }
  return store;
}

records::Result<void> RegistryStore::save(const std::string& path) const {
  std::error_code ec;
  const std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // Written next to the target and renamed over it, so a reader sees either the old file or the
  // new one in full. The name is fixed, so two savers must not run at once.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return records::fail(std::system_category().message(errno));
    for (const auto& v : values_) {
      out << escape(v.key) << '\t' << escape(v.name) << '\t' << escape(v.type) << '\t'
          << escape(v.data) << '\n';
    }
    // Flushed before the rename, so that a failed write, such as on a full disk, leaves the old
    // file in place.
    if (!out.flush()) return records::fail("write failed");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    return records::fail(std::system_category().message(errno));
  }
  return {};
}

// The pointer leads into the store's list; do not use it after a put or an erase.
const RegistryValue* RegistryStore::find(std::string_view key, std::string_view name) const {
  for (const auto& v : values_) {
    if (same_name(v.key, key) && same_name(v.name, name)) return &v;
  }
  return nullptr;
}

std::vector<const RegistryValue*> RegistryStore::values_of(std::string_view key) const {
  std::vector<const RegistryValue*> found;
  for (const auto& v : values_) {
    if (same_name(v.key, key)) found.push_back(&v);
  }
  return found;
}

// An existing value keeps its place and the spelling of its key and name; only type and data are
// replaced.
void RegistryStore::put(RegistryValue value) {
  for (auto& v : values_) {
    if (same_name(v.key, value.key) && same_name(v.name, value.name)) {
      v.type = std::move(value.type);
      v.data = std::move(value.data);
      return;
    }
  }
  values_.push_back(std::move(value));
}

bool RegistryStore::erase(std::string_view key, std::string_view name) {
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (same_name(it->key, key) && same_name(it->name, name)) {
      // Removes the first match only, and returns at once because the iterator is no longer valid.
      values_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace quorvane::platform
