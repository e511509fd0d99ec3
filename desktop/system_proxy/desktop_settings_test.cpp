// The two desktop settings the Linux branch works on, for real: GSettings' proxy schemas through
// GIO (on a key-file backend of the test's own) and KDE's kioslaverc through the kwriteconfig
// stand-in, with the reload signal on a D-Bus session of the test's own.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/platform/atomic_file.hpp"
#include "desktop/platform/kconfig_file.hpp"
#include "desktop/records/json_text.hpp"
#include "desktop/system_proxy/gsettings_settings.hpp"
#include "desktop/system_proxy/kde_settings.hpp"
#include "desktop/system_proxy/linux_switch.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::system_proxy {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Runs the two real settings classes and the switch on top of them against stores that belong to
// the test. The GNOME tests share one GIO backend between a handle that plays the user and the one
// the switch opens, so each sees what the other wrote. The KDE tests steer the code through
// environment variables, which have to be set before the switch runs, and then read the resulting
// file, the log of the tool's runs and the signals on a private bus. Both round trips go the same
// way: write the user's settings, switch on, restore, compare with the start.
const ProxyAddress kOurs{"127.0.0.1", 8581};
const std::string kRoot(kGnomeProxySchema);

// {"scope key": value} of every key whose user value is set.
std::map<std::string, std::string> user_values(const SettingValues& values) {
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    // Keys at their default have no value and drop out, so an expected map lists just what has
    // been set.
    if (v.value) out[v.scope + " " + v.key] = *v.value;
  }
  return out;
}

class GSettingsOnAKeyFile : public ::testing::Test {
 protected:
  // The root path "/" takes in every settings path, and the null group means that no group is set
  // aside for keys directly at the root.
  GSettingsOnAKeyFile()
      : backend_(g_keyfile_settings_backend_new((dir_ / "settings.ini").c_str(), "/", nullptr)) {}
  // Releases the reference that the constructor got from GIO. The body runs before the members are
  // destroyed, so this happens while the directory still exists.
  ~GSettingsOnAKeyFile() override { g_object_unref(backend_); }

  std::unique_ptr<DesktopSettings> open() {
    // Each call gives a new object over the same backend, so two handles opened in one test work
    // on the same stored values.
    return std::make_unique<GSettingsProxySettings>(backend_);
  }

  // Has to stay above backend_: members are initialised in declaration order, and the backend's
  // file path is built from this directory.
  TempDir dir_{"qv-gsettings"};
  GSettingsBackend* backend_;
};

TEST_F(GSettingsOnAKeyFile, ReadsEveryKeyAndWritesAndResets) {
  auto settings = open();
  auto all = settings->read_all();
  ASSERT_TRUE(all) << all.error();
  std::set<std::string> scopes;
  for (const auto& v : *all) scopes.insert(v.scope);
  // The root schema and its four children: read_all has to descend into the child schemas by
  // itself.
  EXPECT_EQ(scopes, (std::set<std::string>{kRoot, kRoot + ".ftp", kRoot + ".http",
                                           kRoot + ".https", kRoot + ".socks"}));
  EXPECT_TRUE(user_values(*all).empty());
  const auto mode = std::find_if(all->begin(), all->end(),
                                 [](const SettingValue& v) { return v.key == "mode"; });
  ASSERT_NE(mode, all->end());
  // The file is new, so the user has set nothing, yet current still shows the schema's default.
  EXPECT_EQ(mode->current, "'none'");

  // Values are written in order, so the second ignore-hosts wins, and its typed empty array "@as
  // []" reads back as plain "[]". A key that the schema lacks is passed over without failing the
  // write.
  ASSERT_TRUE(settings->write({{kRoot, "ignore-hosts", "['a', 'b\\'c']", {}},
                               {kRoot, "ignore-hosts", "@as []", {}},
                               {kRoot + ".http", "port", "3128", {}},
                               {kRoot, "no-such-key", "1", {}}}));
  EXPECT_EQ(user_values(*settings->read_all()),
            (std::map<std::string, std::string>{{kRoot + " ignore-hosts", "[]"},
                                                {kRoot + ".http port", "3128"}}));
  // None resets the key: it is at its default again and no longer counts as the user's.
  ASSERT_TRUE(settings->write({{kRoot + ".http", "port", std::nullopt, {}}}));
  EXPECT_EQ(user_values(*settings->read_all()).count(kRoot + ".http port"), 0u);

  // A value that does not fit its key fails the write, be it outside the enum or of the wrong
  // type, and so does an unknown schema, unlike the unknown key above.
  EXPECT_FALSE(settings->write({{kRoot, "mode", "'not a mode'", {}}}));  // outside the enum
  EXPECT_FALSE(settings->write({{kRoot + ".http", "port", "'text'", {}}}));
  EXPECT_FALSE(settings->write({{"org.example.missing", "k", "1", {}}}));
}

TEST_F(GSettingsOnAKeyFile, SwitchRoundTripThroughGio) {
  auto user = open();
  ASSERT_TRUE(user->write({{kRoot, "mode", "'manual'", {}},
                           {kRoot, "ignore-hosts", "['*.corp', '10.1.0.0/16']", {}},
                           {kRoot + ".http", "host", "'proxy.corp'", {}},
                           {kRoot + ".http", "port", "3128", {}},
                           {kRoot + ".http", "authentication-password", "'hunter2'", {}}}));
  // A full snapshot, defaults and the password included, so the last comparison also shows that
  // the secret was left alone.
  const auto before = *user->read_all();

  LinuxSwitchOptions o;
  // Gives the switch a handle on the test's backend instead of letting it look for the desktop of
  // the machine the test runs on.
  o.find_settings = [this](std::optional<DesktopKind>, std::string&) { return open(); };
  o.saved_file = (dir_ / "state" / "system-proxy.json").string();
  o.own_proxy = kOurs;
  o.print = [](std::string_view) {};
  LinuxProxySwitch proxies(std::move(o));
  // The user's mode was 'manual' already, so the outcome has to come from the addresses and not
  // from the mode alone.
  ASSERT_EQ(proxies.switch_on(kOurs).value(), ProxyOutcome::set);
  const auto on = *user->read_all();
  EXPECT_TRUE(points_at(DesktopKind::gnome, on, kOurs));
  EXPECT_TRUE(user_values(on).at(kRoot + " ignore-hosts").starts_with("['localhost', '127.0.0.0/8', "));
  ASSERT_TRUE(proxies.restore_and_verify());
  // Read through the user's handle, not the one the switch wrote with, so the values must have
  // reached the shared backend.
  EXPECT_EQ(*user->read_all(), before);
}

TEST(GSettingsDefault, MemoryBackendIsNoDesktopSetting) {
  ScopedEnv memory("GSETTINGS_BACKEND", "memory");
  const auto reason = gsettings_unavailable_reason();
  ASSERT_TRUE(reason);
  // The reason is a Chinese message, and the word looked for means "memory".
  EXPECT_THAT(*reason, ::testing::HasSubstr("内存"));
  std::string why;
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  // Even with GNOME named as the desktop, no setting is returned, and the same reason is handed to
  // the caller through why.
  EXPECT_EQ(find_desktop_settings(std::nullopt, why), nullptr);
  EXPECT_EQ(why, *reason);
}

TEST(KdeDesktop, NamesAndTools) {
  // The variable is a colon-separated list. One whole entry has to equal KDE in any letter case,
  // so ubuntu:KDE matches and KDEish does not.
  for (const auto& [value, kde] : std::vector<std::pair<std::string, bool>>{
           {"KDE", true}, {"ubuntu:KDE", true}, {"kde", true}, {"GNOME", false},
           {"KDEish", false}, {"", false}, {"X-Cinnamon:GNOME", false}}) {
    EXPECT_EQ(is_kde_desktop(value), kde) << value;
  }
  TempDir dir("qv-kde-path");
  const fs::path only5 = dir / "five", both = dir / "both";
  fs::create_directories(only5);
  fs::create_directories(both);
  const fs::path tool = fs::path(QV_KDE_TOOLS_DIR) / "kwriteconfig6";
  fs::create_symlink(tool, only5 / "kwriteconfig5");
  fs::create_symlink(tool, both / "kwriteconfig5");
  fs::create_symlink(tool, both / "kwriteconfig6");
  {
    // This directory is never created, so the search path holds no tool at all.
    ScopedEnv path("PATH", (dir / "none").string());
    EXPECT_EQ(find_kwriteconfig(), std::nullopt);
  }
  {
    // A missing directory at the front must not end the search.
    ScopedEnv path("PATH", "/nowhere:" + only5.string());
    EXPECT_EQ(find_kwriteconfig(), "kwriteconfig5");
  }
  ScopedEnv path("PATH", both.string());
  // With both versions present, 6 is preferred to 5.
  EXPECT_EQ(find_kwriteconfig(), "kwriteconfig6");
  EXPECT_EQ(kwriteconfig_command("kwriteconfig6", "ProxyType", "1"),
            (CommandLine{"kwriteconfig6",
                         {"--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                          "ProxyType", "1"}}));
  // A missing value becomes --delete in the place where the value would stand, so the entry is
  // removed and not set to an empty text.
  EXPECT_EQ(kwriteconfig_command("kwriteconfig5", "ftpProxy", std::nullopt),
            (CommandLine{"kwriteconfig5",
                         {"--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                          "ftpProxy", "--delete"}}));
}

// A D-Bus session bus of the test's own (dbus-daemon), its address in the environment.
class PrivateSessionBus {
 public:
  // Starts dbus-daemon with its standard output on a pipe and waits for the address line it prints
  // there. If the pipe, the fork or the start of the program fails, the address stays empty, and
  // the test has to check for that.
  PrivateSessionBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    std::string address;
    // A read may return part of the line, so the pieces are collected up to the line feed. The
    // parent has closed its own write end by now; otherwise a daemon that failed to start would
    // leave this read waiting for ever instead of reporting the end of the pipe.
    while (address.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      address.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    address_ = address.substr(0, address.find('\n'));
  }
  ~PrivateSessionBus() {
    // Without this check a failed start would call kill with -1, which signals every process the
    // user may signal. The wait then collects the child, so that no zombie is left behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(KdeDesktop, KioslavercThroughTheStandInAndTheReloadSignal) {
  TempDir dir("qv-kde");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(QV_KDE_TOOLS_DIR) / "kwriteconfig6", bin / "kwriteconfig5");
  ScopedEnv path("PATH", testing_support::path_with(bin));
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv log("QV_KWRITECONFIG_LOG", (dir / "kwriteconfig.log").string());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  const std::string kioslaverc = (dir / "config" / "kioslaverc").string();
  // The user's file has a proxy that is switched on, a bypass list with KConfig's \s escape for a
  // space, no httpsProxy, and a second group that must come through untouched.
  const std::string user_file =
      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp 3128\n"
      "NoProxyFor=*.corp,\\sintranet\nAuthMode=0\n\n[Cache]\nUseCache=true\n";
  ASSERT_TRUE(platform::write_file_atomically(kioslaverc, user_file, 0644));

  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  GError* error = nullptr;
  // A connection of the test's own, separate from any that the code under test opens. The flags
  // make it authenticate as a client and register with the bus, which it needs in order to receive
  // signals.
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(listener) << error->message;
  // Needs no lock: GIO runs the callback from the main context, which this thread iterates in
  // wait_reloads.
  int reloads = 0;
  g_dbus_connection_signal_subscribe(
      listener, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
         gpointer count) {
        // Counts only signals that carry exactly one string, so a signal with the right name but
        // other arguments would show up as a missing reload.
        if (g_variant_is_of_type(args, G_VARIANT_TYPE("(s)"))) ++*static_cast<int*>(count);
      },
      &reloads, nullptr);
  // The match rule reaches the bus before the signal is sent.
  g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // Waits about two seconds at most, 200 rounds of 10 ms, and handles all pending events in each
  // round. It returns the real count, so signals beyond n that have arrived by then make the
  // comparison fail.
  auto wait_reloads = [&](int n) {
    for (int i = 0; i < 200 && reloads < n; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10000);
    }
    return reloads;
  };

  // Unlike the GNOME test, this sets no find_settings, so the setting comes from the environment
  // prepared above.
  LinuxSwitchOptions o;
  o.saved_file = (dir / "state" / "system-proxy.json").string();
  o.own_proxy = kOurs;
  o.print = [](std::string_view) {};
  LinuxProxySwitch proxies(std::move(o));
  ASSERT_EQ(proxies.switch_on(kOurs).value(), ProxyOutcome::set);
  const std::string on = *platform::read_whole_file(kioslaverc).value();
  const auto entries = platform::kconfig_group_entries(on, "Proxy Settings");
  EXPECT_THAT(entries, ::testing::Contains(platform::KConfigEntry{"ProxyType", "1"}));
  EXPECT_THAT(entries, ::testing::Contains(platform::KConfigEntry{"httpProxy", "http://127.0.0.1 8581"}));
  EXPECT_THAT(entries, ::testing::Contains(platform::KConfigEntry{"httpsProxy", "http://127.0.0.1 8581"}));
  // Several keys were written, but applications are told once for the whole batch.
  EXPECT_EQ(wait_reloads(1), 1);

  ASSERT_TRUE(proxies.restore());
  // The settings are already back, so this second restore must succeed with nothing to do; the
  // reload count of 2 below shows that it wrote nothing more.
  ASSERT_TRUE(proxies.restore_and_verify());
  const std::string after = *platform::read_whole_file(kioslaverc).value();
  // Compares parsed entries, not bytes, so blank lines or spacing may differ, but each key, its
  // value and the order must match.
  EXPECT_EQ(platform::kconfig_group_entries(after, "Proxy Settings"),
            platform::kconfig_group_entries(user_file, "Proxy Settings"));
  EXPECT_EQ(platform::kconfig_group_entries(after, "Cache"),
            (std::vector<platform::KConfigEntry>{{"UseCache", "true"}}));
  EXPECT_EQ(wait_reloads(2), 2);

  // Every run was an argument list for kwriteconfig5, no shell in between.
  std::ifstream runs(dir / "kwriteconfig.log");
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(runs, line);) {
    lines.push_back(records::parse(line).value().get<std::vector<std::string>>());
  }
  ASSERT_FALSE(lines.empty());
  // The first run writes httpProxy, the first of the switch-on values. Its text contains a space
  // yet is a single argument; a shell would have split it in two.
  EXPECT_EQ(lines.front(), (std::vector<std::string>{"--file", "kioslaverc", "--group",
                                                     "Proxy Settings", "--key", "httpProxy",
                                                     "http://127.0.0.1 8581"}));
  // The user's file had no httpsProxy, so restoring it means deleting the entry that the switch-on
  // added.
  EXPECT_THAT(lines, ::testing::Contains(std::vector<std::string>{
                         "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                         "httpsProxy", "--delete"}));
  g_object_unref(listener);
}

}  // namespace
}  // namespace quorvane::system_proxy
