// Stand-in for KDE's kwriteconfig5 / kwriteconfig6, for the tests of the KDE proxy setting:
//   kwriteconfig6 --file <file> --group <group> [--group <subgroup>...] --key <key>
//                 [--type <type>] [--notify] (--delete | <value>)
// writes one entry of a KConfig file ($XDG_CONFIG_HOME/<file> for a relative name) the way the
// real tool does. Each run's arguments are appended as one JSON array line to
// $QV_KWRITECONFIG_LOG when it is set, so a test can check the exact command lines.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/atomic_file.hpp"
#include "desktop/platform/kconfig_file.hpp"
#include "desktop/platform/xdg.hpp"
#include "desktop/records/json_text.hpp"

namespace platform = quorvane::platform;

namespace {

int usage(const std::string& why) {
  std::cerr << "kwriteconfig: " << why << "\n"
            << "usage: kwriteconfig --file F --group G --key K [--type T] (--delete | value)\n";
  return 1;
}

void log_run(const std::vector<std::string>& args) {
  const char* log = std::getenv("QV_KWRITECONFIG_LOG");
  if (!log || !*log) return;
  quorvane::records::Json line = quorvane::records::Json::array();
  for (const auto& a : args) line.push_back(a);
  std::ofstream(log, std::ios::app) << quorvane::records::to_text(line) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  log_run(args);
  std::string file, key;
  std::vector<std::string> groups;
  std::optional<std::string> value;
  bool remove = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "--file" && has_next) {
      file = args[++i];
    } else if (a == "--group" && has_next) {
      groups.push_back(args[++i]);
    } else if (a == "--key" && has_next) {
      key = args[++i];
    } else if (a == "--type" && has_next) {
      ++i;  // values are written as given
    } else if (a == "--delete") {
      remove = true;
    } else if (a == "--notify") {
    } else if (a.starts_with("--")) {
      return usage("unknown option " + a);
    } else if (!value) {
      value = a;
    } else {
      return usage("more than one value");
    }
  }
  if (file.empty() || key.empty() || groups.empty()) return usage("--file, --group and --key");
  if (!remove && !value) return usage("no value");

  std::string group;
  for (const auto& g : groups) group += (group.empty() ? "" : "][") + g;
  const std::string path = file.starts_with('/') ? file : platform::xdg_config_home() + "/" + file;
  const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  auto old = platform::read_whole_file(path);
  if (!old) return usage(old.error());
  const std::string text = platform::kconfig_set(
      old->value_or(""), group, key,
      remove ? std::nullopt : std::optional<std::string_view>(*value));
  auto saved = platform::write_file_atomically(path, text, 0644);
  if (lock >= 0) ::close(lock);
  if (!saved) return usage(saved.error());
  return 0;
}
