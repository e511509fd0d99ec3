// The Linux branch's operations over a desktop setting of the test's own, and the saved file
// in a state directory of the test's own.
#include "desktop/system_proxy/linux_switch.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "desktop/platform/atomic_file.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::system_proxy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const ProxyAddress kOurs{"127.0.0.1", 8581};
const std::string kRoot(kGnomeProxySchema);
const std::string kHttp = kRoot + ".http";

// A GSettings-like setting held in memory: every key has a default, the user's values on top.
struct FakeSetting {
  DesktopKind kind = DesktopKind::gnome;
  std::map<std::pair<std::string, std::string>, std::string> defaults;
  std::map<std::pair<std::string, std::string>, std::string> user;
  bool fail_reads = false;
  bool fail_writes = false;
  bool drop_writes = false;  // writes "succeed" and change nothing (dconf out of reach)
  int writes = 0;

  std::map<std::pair<std::string, std::string>, std::string> reads() const {
    auto all = defaults;
    for (const auto& [k, v] : user) all[k] = v;
    return all;
  }
};

class FakeSettings final : public DesktopSettings {
 public:
  explicit FakeSettings(FakeSetting& s) : s_(s) {}
  DesktopKind kind() const override { return s_.kind; }
  records::Result<SettingValues> read_all() override {
    if (s_.fail_reads) return records::fail("read refused");
    SettingValues values;
    for (const auto& [k, d] : s_.defaults) {
      const auto u = s_.user.find(k);
      values.push_back({k.first, k.second,
                        u == s_.user.end() ? std::nullopt : std::optional(u->second),
                        u == s_.user.end() ? d : u->second});
    }
    return values;
  }
  records::Result<void> write(const SettingValues& values) override {
    ++s_.writes;
    if (s_.fail_writes) return records::fail("write refused");
    if (s_.drop_writes) return {};
    for (const auto& v : values) {
      if (v.value) {
        s_.user[{v.scope, v.key}] = *v.value;
      } else {
        s_.user.erase({v.scope, v.key});
      }
    }
    return {};
  }

 private:
  FakeSetting& s_;
};

// GNOME's proxy keys with their defaults, as the schema ships them.
FakeSetting gnome_setting() {
  FakeSetting s;
  s.defaults = {{{kRoot, "mode"}, "'none'"},
                {{kRoot, "autoconfig-url"}, "''"},
                {{kRoot, "ignore-hosts"}, "['localhost', '127.0.0.0/8', '::1']"},
                {{kRoot, "use-same-proxy"}, "true"},
                {{kHttp, "host"}, "''"},
                {{kHttp, "port"}, "8080"},
                {{kHttp, "use-authentication"}, "false"},
                {{kHttp, "authentication-user"}, "''"},
                {{kHttp, "authentication-password"}, "''"},
                {{kRoot + ".https", "host"}, "''"},
                {{kRoot + ".https", "port"}, "0"},
                {{kRoot + ".ftp", "host"}, "''"},
                {{kRoot + ".ftp", "port"}, "0"},
                {{kRoot + ".socks", "host"}, "''"},
                {{kRoot + ".socks", "port"}, "0"}};
  return s;
}

// A user's own manual proxy with a bypass list and a password.
void use_own_proxy(FakeSetting& s) {
  s.user = {{{kRoot, "mode"}, "'manual'"},
            {{kRoot, "ignore-hosts"}, "['*.corp', '10.1.0.0/16']"},
            {{kHttp, "host"}, "'proxy.corp'"},
            {{kHttp, "port"}, "3128"},
            {{kHttp, "use-authentication"}, "true"},
            {{kHttp, "authentication-password"}, "'hunter2'"},
            {{kRoot + ".socks", "host"}, "'socks.corp'"}};
}

// The user sets every key the switch-on writes to a value of their own.
void set_every_key_of_ours(FakeSetting& s) {
  const std::string https = kRoot + ".https";
  for (const auto& [key, value] : std::map<std::pair<std::string, std::string>, std::string>{
           {{kRoot, "mode"}, "'auto'"},
           {{kRoot, "ignore-hosts"}, "['*.mine.example']"},
           {{kRoot, "use-same-proxy"}, "false"},
           {{kHttp, "host"}, "'mine.example'"},
           {{kHttp, "port"}, "3128"},
           {{kHttp, "use-authentication"}, "true"},
           {{https, "host"}, "'mine.example'"},
           {{https, "port"}, "3129"},
           {{kRoot + ".ftp", "host"}, "'ftp.mine.example'"},
           {{kRoot + ".socks", "host"}, "'socks.mine.example'"}}) {
    s.user[key] = value;
  }
}

class LinuxSwitch : public ::testing::Test {
 protected:
  LinuxProxySwitch& make(FakeSetting* setting) {
    LinuxSwitchOptions o;
    o.find_settings = [setting](std::optional<DesktopKind>, std::string& why)
        -> std::unique_ptr<DesktopSettings> {
      if (!setting) {
        why = "no desktop setting here";
        return nullptr;
      }
      return std::make_unique<FakeSettings>(*setting);
    };
    o.saved_file = saved_file();
    o.own_proxy = kOurs;
    o.print = [this](std::string_view line) { printed_.emplace_back(line); };
    switches_.push_back(std::make_unique<LinuxProxySwitch>(std::move(o)));
    return *switches_.back();
  }
  std::string saved_file() const { return (dir_ / "state" / "quorvane" / "system-proxy.json").string(); }
  bool saved_on_disk() const { return fs::exists(saved_file()); }
  bool printed(std::string_view line) const {
    return std::find(printed_.begin(), printed_.end(), line) != printed_.end();
  }
  bool ours(const FakeSetting& s) const {
    FakeSetting copy = s;
    return points_at(s.kind, *FakeSettings(copy).read_all(), kOurs);
  }

  testing_support::TempDir dir_{"qv-linux-switch"};
  std::vector<std::string> printed_;
  std::vector<std::unique_ptr<LinuxProxySwitch>> switches_;
};

TEST_F(LinuxSwitch, RoundTripLeavesEveryKeyAsItWas) {
  for (const bool own_proxy : {false, true}) {
    SCOPED_TRACE(own_proxy ? "a user's own proxy" : "a fresh profile");
    FakeSetting setting = gnome_setting();
    if (own_proxy) use_own_proxy(setting);
    const auto before = setting.user;
    auto& proxies = make(&setting);

    ASSERT_EQ(proxies.switch_on(kOurs).value(), ProxyOutcome::set);
    EXPECT_TRUE(ours(setting));
    EXPECT_EQ(setting.user.at({kHttp, "use-authentication"}), "false");
    EXPECT_EQ(setting.user.count({kHttp, "authentication-password"}), own_proxy ? 1u : 0u);
    // The saved file: only this user may read it, and it holds no secret.
    struct stat st {};
    ASSERT_EQ(::stat(saved_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = platform::read_whole_file(saved_file()).value().value();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(decode_saved_settings(text).value(), *proxies.saved_settings());

    // The disconnect's two calls.
    ASSERT_TRUE(proxies.restore());
    EXPECT_EQ(setting.user, before);
    ASSERT_TRUE(proxies.restore_and_verify());
    EXPECT_EQ(setting.user, before);
    EXPECT_FALSE(saved_on_disk());
    EXPECT_EQ(proxies.saved_settings(), std::nullopt);
    EXPECT_TRUE(printed("代理已正确恢复"));
  }
}

TEST_F(LinuxSwitch, ASecondSwitchOnKeepsTheFirstCopy) {
  FakeSetting setting = gnome_setting();
  use_own_proxy(setting);
  const auto before = setting.user;
  auto& proxies = make(&setting);
  ASSERT_TRUE(proxies.switch_on(kOurs));
  const std::string first = platform::read_whole_file(saved_file()).value().value();
  ASSERT_TRUE(proxies.switch_on(kOurs));
  EXPECT_EQ(platform::read_whole_file(saved_file()).value().value(), first);

  // A new process (after a crash) finds the copy on disk and keeps it too.
  auto& next = make(&setting);
  ASSERT_TRUE(next.switch_on(kOurs));
  EXPECT_EQ(platform::read_whole_file(saved_file()).value().value(), first);
  ASSERT_TRUE(next.restore_and_verify());
  EXPECT_EQ(setting.user, before);
}

TEST_F(LinuxSwitch, OurProxyIsNeverSavedAsTheUsers) {
  FakeSetting setting = gnome_setting();
  for (const auto& v : switch_on_values(DesktopKind::gnome, kOurs)) {
    setting.user[{v.scope, v.key}] = *v.value;
  }
  auto& proxies = make(&setting);
  ASSERT_TRUE(proxies.switch_on(kOurs));
  EXPECT_FALSE(saved_on_disk());
  EXPECT_TRUE(printed("系统代理已指向 127.0.0.1:8581，没有可保存的原始设置"));
  // With nothing saved the restore switches our proxy off.
  ASSERT_TRUE(proxies.restore_and_verify());
  EXPECT_EQ(setting.user.at({kRoot, "mode"}), "'none'");
  EXPECT_TRUE(printed("系统代理已关闭"));
}

// What the user changed while connected stays theirs; every other key we wrote goes back.
TEST_F(LinuxSwitch, KeysTheUserChangedMeanwhileStayTheirs) {
  using Keys = std::map<std::pair<std::string, std::string>, std::string>;
  const std::string https = kRoot + ".https";
  struct Case {
    std::string title;
    Keys changes;        // what the user sets while connected
    bool names_a_proxy;  // their own http or https proxy: the switch stays on
  };
  const std::vector<Case> cases{
      {"nothing changed", {}, false},
      {"http only", {{{kHttp, "host"}, "'mine.example'"}, {{kHttp, "port"}, "3129"}}, true},
      // The port they left as it read stays with their host.
      {"http host alone", {{{kHttp, "host"}, "'mine.example'"}, {{kHttp, "port"}, "8581"}}, true},
      {"https only", {{{https, "host"}, "'mine.example'"}, {{https, "port"}, "3130"}}, true},
      {"both",
       {{{kHttp, "host"}, "'mine.example'"},
        {{kHttp, "port"}, "3129"},
        {{https, "host"}, "'mine.example'"},
        {{https, "port"}, "3130"}},
       true},
      {"http emptied", {{{kHttp, "host"}, "''"}, {{kHttp, "port"}, "8581"}}, false},
      {"ignore-hosts", {{{kRoot, "ignore-hosts"}, "['*.mine.example']"}}, false},
      {"mode", {{{kRoot, "mode"}, "'auto'"}}, false},
  };
  for (const bool own_proxy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((own_proxy ? "a user's own proxy, " : "a fresh profile, ") + c.title);
      switches_.clear();
      FakeSetting setting = gnome_setting();
      if (own_proxy) use_own_proxy(setting);
      Keys expected = setting.user;
      auto& proxies = make(&setting);
      ASSERT_TRUE(proxies.switch_on(kOurs));
      for (const auto& [key, value] : c.changes) {
        setting.user[key] = value;
        expected[key] = value;
      }
      if (c.names_a_proxy) expected[{kRoot, "mode"}] = "'manual'";
      // The disconnect's two calls.
      ASSERT_TRUE(proxies.restore());
      ASSERT_TRUE(proxies.restore_and_verify());
      EXPECT_EQ(setting.user, expected);
      EXPECT_FALSE(ours(setting));
      EXPECT_FALSE(saved_on_disk());
    }
  }
}

TEST_F(LinuxSwitch, NothingOfOursLeftMeansNoWrite) {
  FakeSetting setting = gnome_setting();
  auto& proxies = make(&setting);
  ASSERT_TRUE(proxies.switch_on(kOurs));
  set_every_key_of_ours(setting);
  const auto theirs = setting.user;
  const int writes = setting.writes;
  ASSERT_TRUE(proxies.restore());
  ASSERT_TRUE(proxies.restore_and_verify());
  proxies.force_off();
  EXPECT_EQ(setting.user, theirs);
  EXPECT_EQ(setting.writes, writes);
  EXPECT_FALSE(saved_on_disk());
  EXPECT_TRUE(printed("系统代理中已没有本程序写入的设置，保留当前设置"));
}

TEST_F(LinuxSwitch, NoSupportedSettingMeansManual) {
  auto& proxies = make(nullptr);
  EXPECT_EQ(proxies.switch_on(kOurs).value(), ProxyOutcome::manual);
  EXPECT_TRUE(printed("未找到可设置的系统代理: no desktop setting here"));
  EXPECT_FALSE(saved_on_disk());
  EXPECT_TRUE(proxies.restore_and_verify());
  EXPECT_EQ(proxies.status(), "代理启用: false\n代理服务器: 未设置");
}

TEST_F(LinuxSwitch, FailuresChangeNothingTheyCannotPutBack) {
  FakeSetting setting = gnome_setting();
  use_own_proxy(setting);
  const auto before = setting.user;

  setting.fail_reads = true;
  EXPECT_EQ(make(&setting).switch_on(kOurs).error(), "读取系统代理设置失败: read refused");
  setting.fail_reads = false;
  EXPECT_EQ(setting.writes, 0);

  // The copy cannot be kept (a file where its directory goes): nothing is changed.
  fs::create_directories(dir_ / "state");
  std::ofstream(dir_ / "state" / "quorvane") << "a file";
  auto unsaved = make(&setting).switch_on(kOurs);
  EXPECT_THAT(unsaved.error(), HasSubstr("系统代理设置失败: "));
  EXPECT_EQ(setting.writes, 0);
  fs::remove(dir_ / "state" / "quorvane");

  setting.fail_writes = true;
  auto& refused = make(&setting);
  EXPECT_EQ(refused.switch_on(kOurs).error(), "写入系统代理设置失败: write refused");
  EXPECT_TRUE(saved_on_disk());  // kept for the restore
  setting.fail_writes = false;
  ASSERT_TRUE(refused.restore_and_verify());
  EXPECT_EQ(setting.user, before);

  setting.drop_writes = true;
  EXPECT_EQ(make(&setting).switch_on(kOurs).error(),
            "系统代理设置未生效: 读回的设置没有指向 127.0.0.1:8581");
  EXPECT_EQ(setting.user, before);
}

TEST_F(LinuxSwitch, VerificationSwitchesOffWhatStillPointsAtUs) {
  FakeSetting setting = gnome_setting();
  use_own_proxy(setting);
  ASSERT_TRUE(make(&setting).switch_on(kOurs));
  // A restore that cannot write keeps the copy for the next try.
  setting.fail_writes = true;
  EXPECT_EQ(make(&setting).restore_and_verify().error(), "恢复系统代理设置失败: write refused");
  EXPECT_TRUE(saved_on_disk());
  // Writes that do not arrive: the read-back still points at us, so the proxy is switched off.
  setting.fail_writes = false;
  setting.drop_writes = true;
  ASSERT_TRUE(make(&setting).restore_and_verify());
  EXPECT_TRUE(printed("警告: 代理仍然指向本程序，尝试强制关闭..."));
  EXPECT_TRUE(printed("已强制关闭代理"));
}

TEST_F(LinuxSwitch, StatusText) {
  FakeSetting setting = gnome_setting();
  use_own_proxy(setting);
  auto& proxies = make(&setting);
  EXPECT_EQ(proxies.status(), "代理启用: true\n代理服务器: proxy.corp:3128");
  EXPECT_EQ(printed_, (std::vector<std::string>{"=== 检查系统代理状态 ===",
                                                "桌面代理设置: GNOME GSettings", "代理启用: true",
                                                "代理服务器: proxy.corp:3128",
                                                "========================"}));
}

// The start-up check of what a run that ended without its clean-up left behind.
TEST_F(LinuxSwitch, RecoveryAfterACrash) {
  FakeSetting setting = gnome_setting();
  use_own_proxy(setting);
  const auto before = setting.user;
  const auto crash = [&] {  // a run that switched on and then died
    switches_.clear();
    ASSERT_TRUE(make(&setting).switch_on(kOurs));
  };

  // Each start is a new process: the one before has ended and let go of the instance lock.
  const auto start = [&]() -> LinuxProxySwitch& {
    switches_.clear();
    return make(&setting);
  };
  EXPECT_EQ(start().recover().result, Recovery::Result::nothing);

  crash();
  auto restored = start().recover();
  EXPECT_EQ(restored.result, Recovery::Result::restored);
  EXPECT_EQ(restored.notice, "");
  EXPECT_EQ(setting.user, before);
  EXPECT_FALSE(saved_on_disk());

  // The user has switched to automatic since: that stays, the rest of ours goes back.
  crash();
  setting.user[{kRoot, "mode"}] = "'auto'";
  auto theirs = before;
  theirs[{kRoot, "mode"}] = "'auto'";
  EXPECT_EQ(start().recover().result, Recovery::Result::restored);
  EXPECT_EQ(setting.user, theirs);
  EXPECT_FALSE(saved_on_disk());

  // Every key of ours has been set by the user since: it all stands, the stale copy goes.
  crash();
  set_every_key_of_ours(setting);
  theirs = setting.user;
  EXPECT_EQ(start().recover().result, Recovery::Result::nothing);
  EXPECT_EQ(setting.user, theirs);
  EXPECT_FALSE(saved_on_disk());
}

TEST_F(LinuxSwitch, DamagedSavedFileLeavesTheSettingAlone) {
  FakeSetting setting = gnome_setting();
  use_own_proxy(setting);
  make(&setting).switch_on(kOurs).value();
  const std::string good = platform::read_whole_file(saved_file()).value().value();
  const auto ours_now = setting.user;
  for (const std::string& damaged : {good.substr(0, good.size() / 2), std::string(""),
                                     std::string("\x7f" "ELF garbage")}) {
    ASSERT_TRUE(platform::write_file_atomically(saved_file(), damaged));
    const int writes = setting.writes;
    auto recovery = make(&setting).recover();
    EXPECT_EQ(recovery.result, Recovery::Result::damaged);
    EXPECT_THAT(recovery.notice, HasSubstr("系统代理设置未作更改"));
    EXPECT_THAT(recovery.notice, HasSubstr(saved_file() + ".damaged"));
    EXPECT_EQ(setting.writes, writes);
    EXPECT_EQ(setting.user, ours_now);
    EXPECT_FALSE(saved_on_disk());
    EXPECT_EQ(platform::read_whole_file(saved_file() + ".damaged").value(), damaged);
    switches_.clear();  // the next start
  }
}

// What a careless hand or another program may leave at the saved path: neither blocks the
// start nor is followed or read whole; each is moved aside and named like a damaged file.
TEST_F(LinuxSwitch, SavedPathThatIsNoSmallRegularFileIsRefusedWithoutReading) {
  FakeSetting setting = gnome_setting();
  use_own_proxy(setting);
  make(&setting).switch_on(kOurs).value();
  const std::string good = platform::read_whole_file(saved_file()).value().value();
  // A good copy elsewhere: a link to it must not be taken for ours.
  const std::string elsewhere = (dir_ / "elsewhere.json").string();
  ASSERT_TRUE(platform::write_file_atomically(elsewhere, good));
  const auto ours_now = setting.user;
  struct Case {
    const char* title;
    std::function<void()> put;
    const char* why;
  };
  const Case cases[] = {
      {"a FIFO without a writer",
       [&] { ASSERT_EQ(::mkfifo(saved_file().c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a good copy", [&] { fs::create_symlink(elsewhere, saved_file()); },
       "a symbolic link"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", saved_file()); },
       "a symbolic link"},
      {"a directory", [&] { fs::create_directory(saved_file()); }, "not a regular file"},
      {"a file past 1 MiB",
       [&] {
         ASSERT_TRUE(platform::write_file_atomically(saved_file(), good + std::string(1 << 20, ' ')));
       },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove(saved_file());
    fs::remove_all(saved_file() + ".damaged");
    c.put();
    const int writes = setting.writes;
    auto recovering = std::async(std::launch::async, [&] { return make(&setting).recover(); });
    if (recovering.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Unblock a reader stuck on the FIFO before failing.
      ::close(::open(saved_file().c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "the start waited on the saved path";
    }
    auto recovery = recovering.get();
    EXPECT_EQ(recovery.result, Recovery::Result::damaged);
    EXPECT_THAT(recovery.notice, HasSubstr(saved_file() + ".damaged"));
    EXPECT_TRUE(printed("[启动] " + recovery.notice + " 原因: " + c.why));
    EXPECT_EQ(setting.writes, writes);
    EXPECT_EQ(setting.user, ours_now);
    EXPECT_FALSE(fs::exists(fs::symlink_status(saved_file())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(saved_file() + ".damaged")));
    switches_.clear();  // the next start
  }
  // Moved aside as it was: the link's target is untouched.
  EXPECT_EQ(platform::read_whole_file(elsewhere).value(), good);

  // A switch-on meeting one saves the user's settings anew.
  ASSERT_EQ(::mkfifo(saved_file().c_str(), 0600), 0);
  setting = gnome_setting();
  use_own_proxy(setting);
  ASSERT_EQ(make(&setting).switch_on(kOurs).value(), ProxyOutcome::set);
  EXPECT_TRUE(printed("保存的系统代理设置已损坏（not a regular file），已移到 " + saved_file() +
                      ".damaged"));
  EXPECT_EQ(platform::read_whole_file(saved_file()).value(), good);
}

TEST_F(LinuxSwitch, AnotherInstanceHoldsTheSwitch) {
  FakeSetting setting = gnome_setting();
  auto& running = make(&setting);
  EXPECT_EQ(running.recover().result, Recovery::Result::nothing);
  ASSERT_TRUE(running.switch_on(kOurs));
  const auto on = setting.user;
  auto second = make(&setting).recover();
  EXPECT_EQ(second.result, Recovery::Result::other_instance);
  EXPECT_EQ(setting.user, on);
  EXPECT_TRUE(saved_on_disk());
}

}  // namespace
}  // namespace quorvane::system_proxy
