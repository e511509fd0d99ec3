// The user's proxy settings as the Windows and macOS switches keep them: in memory, from the
// first switch-on until a verified restore.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quorvane::system_proxy {

// The user's settings as they were before the switch-on.
struct SavedProxySettings {
  std::optional<std::string> proxy_server;    // absent when its read failed
  std::optional<std::string> proxy_override;  // absent when its read failed
  bool proxy_enable = false;                  // the setting read as enabled
  bool operator==(const SavedProxySettings&) const = default;
};

// Locked only to copy, replace or clear the value, never across a tool run.
class SavedProxySlot {
 public:
  std::optional<SavedProxySettings> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // A second switch-on before a restore would read the client's own settings; saving those
  // would lose the user's for good, so the first saved value stays until it is forgotten.
  void save_unless_held(SavedProxySettings settings) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(settings);
  }
  void forget() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SavedProxySettings> value_;
};

}  // namespace quorvane::system_proxy
