/*
 * Works out the user's data and cache folders from the environment, makes the application's own
 * folder below a given base, and narrows the process umask. The mask replaced by
 * keep_new_files_private stays in one atomic, from which user_file_mask reads it back.
 */
#include "desktop/platform/xdg.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorvane::platform {
namespace {

constexpr const char* kAppFolder = "quorvane";

std::string folder(const char* variable, const char* fallback) {
  if (const char* set = std::getenv(variable); set && set[0] == '/') return set;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + "/" + fallback;
}

// -1 until keep_new_files_private has run.
std::atomic<int> g_user_mask{-1};

}  // namespace

std::string xdg_data_home() {
  return folder("XDG_DATA_HOME", ".local/share");
}

std::string xdg_cache_home() {
  return folder("XDG_CACHE_HOME", ".cache");
}

records::Result<std::string> private_directory(const std::string& base) {
  const std::filesystem::path dir = std::filesystem::path(base) / kAppFolder;
  std::error_code ec;
  // Missing parents are made as the rules ask for them: 0700.
  const mode_t before = ::umask(077);
  std::filesystem::create_directories(dir, ec);
  ::umask(before);
  if (ec) return records::fail(dir.string() + ": " + ec.message());
  // create_directories leaves the mode of an existing folder alone, so this chmod is what closes
  // one that had been opened up.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return records::fail(dir.string() + ": " + std::system_category().message(errno));
  }
  return dir.string();
}

void keep_new_files_private() {
  const mode_t before = ::umask(077);
  int expected = -1;
  // The first call stores its mask. A second call gets 077 back from umask, but the exchange fails
  // because the value is no longer -1, so the user's mask survives.
  g_user_mask.compare_exchange_strong(expected, static_cast<int>(before));
}

mode_t user_file_mask() {
  const int saved = g_user_mask.load();
  if (saved >= 0) return static_cast<mode_t>(saved);
  const mode_t current = ::umask(0);  // read by setting; put straight back
  ::umask(current);
  return current;
}

}  // namespace quorvane::platform
