/*
 * Reads KDE's proxy group straight from the config file, but changes it by running the
 * kwriteconfig tool once per entry. After the last entry, write tells running applications,
 * through the notify option or else a D-Bus signal, so they don't reload half-written settings.
 * The free functions serve the choice of desktop: is_kde_desktop recognises the session and
 * find_kwriteconfig supplies the program that Options needs.
 */
#include "desktop/system_proxy/kde_settings.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/platform/atomic_file.hpp"
#include "desktop/platform/kconfig_file.hpp"
#include "desktop/platform/xdg.hpp"
#include "desktop/system_proxy/desktop_proxy_rules.hpp"
#include "desktop/system_proxy/session_bus.hpp"
#include "desktop/text/utf8.hpp"

namespace quorvane::system_proxy {
namespace {

using records::fail;

// Walks PATH by hand and skips empty entries, which a shell would take as the current directory:
// "/usr/bin::/bin" tries /usr/bin and /bin only. At the last entry colon is npos, substr takes the
// whole rest, and the loop ends after that test.
bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + std::string(program)).c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

CommandLine kwriteconfig_command(std::string_view program, std::string_view key,
                                 const std::optional<std::string>& value) {
  CommandLine command{std::string(program),
                      {"--file", "kioslaverc", "--group", std::string(kKdeProxyGroup), "--key",
                       std::string(key)}};
  // Only a missing value deletes the entry; an empty string still counts as a value and is passed
  // on.
  if (value) {
    command.args.push_back(*value);
  } else {
    command.args.emplace_back("--delete");
  }
  return command;
}

std::optional<std::string> find_kwriteconfig() {
  for (const char* program : {"kwriteconfig6", "kwriteconfig5"}) {
    if (on_path(program)) return program;
  }
  return std::nullopt;
}

// Compares whole list entries without regard to case, so "ubuntu:KDE" matches at its second entry,
// while a longer name that merely contains kde does not.
bool is_kde_desktop(std::string_view current_desktop) {
  while (!current_desktop.empty()) {
    const auto colon = current_desktop.find(':');
    if (text::ascii_lower(current_desktop.substr(0, colon)) == "kde") return true;
    if (colon == std::string_view::npos) break;
    current_desktop.remove_prefix(colon + 1);
  }
  return false;
}

KdeProxySettings::KdeProxySettings(Options options) : options_(std::move(options)) {
  if (options_.config_file.empty()) {
    options_.config_file = platform::xdg_config_home() + "/kioslaverc";
  }
}

records::Result<SettingValues> KdeProxySettings::read_all() {
  auto text = platform::read_whole_file(options_.config_file);
  if (!text) return fail(options_.config_file + ": " + text.error());
  SettingValues values;
  // A read that succeeds without any text is parsed as an empty file, not reported as an error.
  for (auto& entry : platform::kconfig_group_entries(text->value_or(""), kKdeProxyGroup)) {
    // The file has no separate layer of defaults here, so the stored value and the current one are
    // the same.
    values.push_back({std::string(kKdeProxyGroup), entry.key, entry.value, entry.value});
  }
  return values;
}

// Stops at the first entry that fails: those before it stay written, and running applications are
// not told.
records::Result<void> KdeProxySettings::write(const SettingValues& values) {
  for (const auto& v : values) {
    const CommandLine command = kwriteconfig_command(options_.program, v.key, v.value);
    auto ran = platform::run_process(command.program, command.args);
    if (!ran) return fail(command.program + ": " + ran.error());
    if (!ran->success()) {
      return fail(command.program + " " + v.key + ": " +
                  std::string(text::trim(text::decode_utf8_lossy(ran->stderr_text))));
    }
  }
  if (options_.notify) {
    options_.notify();
  } else {
    (void)send_kio_reparse_signal();
  }
  return {};
}

bool send_kio_reparse_signal() {
  if (!session_bus_reachable()) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // A null destination makes this a broadcast. Emitting merely queues the message, so the flush is
  // needed to get it out before a process that may exit soon; both must succeed for a true result.
  const bool sent = g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler",
                                                  "org.kde.KIO.Scheduler",
                                                  "reparseSlaveConfiguration",
                                                  g_variant_new("(s)", ""), nullptr) &&
                    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return sent;
}

}  // namespace quorvane::system_proxy
