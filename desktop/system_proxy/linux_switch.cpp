/*
 * Points the desktop at our proxy and puts the user's settings back later, across process runs.
 * switch_on saves a copy to disk, writes the proxy and reads it back; restore and
 * restore_and_verify undo that from the copy, and recover does the same at start-up from a file an
 * earlier run left. Each of them picks the desktop backend anew through read. operation_mutex_ is
 * held for a whole operation and mutex_ briefly for the in-memory state, always in that order.
 */
#include "desktop/system_proxy/linux_switch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "desktop/platform/atomic_file.hpp"
#include "desktop/platform/xdg.hpp"
#include "desktop/system_proxy/gsettings_settings.hpp"
#include "desktop/system_proxy/kde_settings.hpp"

namespace quorvane::system_proxy {
namespace {

using records::fail;

std::string_view desktop_label(DesktopKind kind) {
  return kind == DesktopKind::kde ? "KDE kioslaverc" : "GNOME GSettings";
}

}  // namespace

// An explicit kind overrides the session's, which a restore needs when the copy was saved under
// another desktop. A KDE session without kwriteconfig gives null instead of falling back to
// GSettings, which Plasma's own setting does not follow.
std::unique_ptr<DesktopSettings> find_desktop_settings(std::optional<DesktopKind> kind,
                                                       std::string& why) {
  if (!kind) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    kind = desktop && is_kde_desktop(desktop) ? DesktopKind::kde : DesktopKind::gnome;
  }
  if (*kind == DesktopKind::kde) {
    auto program = find_kwriteconfig();
    if (!program) {
      why = "KDE 桌面上找不到 kwriteconfig6 或 kwriteconfig5";
      return nullptr;
    }
    return std::make_unique<KdeProxySettings>(KdeProxySettings::Options{{}, *program, {}});
  }
  if (auto reason = gsettings_unavailable_reason()) {
    why = *reason;
    return nullptr;
  }
  return std::make_unique<GSettingsProxySettings>();
}

LinuxProxySwitch::LinuxProxySwitch(LinuxSwitchOptions options) : options_(std::move(options)) {
  if (options_.saved_file.empty()) {
    options_.saved_file = platform::xdg_state_home() + "/quorvane/system-proxy.json";
  }
}

// Closing the descriptor releases the instance lock. The proxy is not restored here; callers have
// to do that before.
LinuxProxySwitch::~LinuxProxySwitch() {
  if (instance_lock_ >= 0) ::close(instance_lock_);
}

void LinuxProxySwitch::print(std::string_view line) const {
  if (options_.print) {
    options_.print(line);
  } else {
    std::cout << line << '\n' << std::flush;
  }
}

// The latest switch-on wins, then the proxy named in the saved copy, then the configured one.
// Takes mutex_, so it must not be called with that lock held.
ProxyAddress LinuxProxySwitch::own_proxy() const {
  std::lock_guard lock(mutex_);
  if (own_) return *own_;
  if (saved_) return saved_->proxy;
  return options_.own_proxy;
}

std::optional<SavedDesktopSettings> LinuxProxySwitch::saved_settings() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

// Keeps two cases apart: no supported setting is a success with settings null and missing filled
// in, while a setting that exists but can't be read is an error. Callers therefore test both the
// result and settings.
records::Result<LinuxProxySwitch::Found> LinuxProxySwitch::read(std::optional<DesktopKind> kind) {
  Found found;
  found.settings = options_.find_settings(kind, found.missing);
  if (!found.settings) return found;
  auto current = found.settings->read_all();
  if (!current) return fail("读取系统代理设置失败: " + current.error());
  found.current = std::move(*current);
  return found;
}

records::Result<LinuxProxySwitch::SavedFile> LinuxProxySwitch::read_saved_file() {
  // A few hundred bytes in practice; a pipe or /dev/zero put there must neither block the
  // start nor fill the memory.
  constexpr std::size_t kSavedFileLimit = 1024 * 1024;
  SavedFile out;
  auto file = platform::read_small_regular_file(options_.saved_file, kSavedFileLimit);
  if (!file) return fail(options_.saved_file + ": " + file.error());
  if (file->found == platform::SmallFile::Found::none) return out;
  if (file->found == platform::SmallFile::Found::taken) {
    auto saved = decode_saved_settings(file->text);
    if (saved) {
      out.settings = std::move(*saved);
      return out;
    }
    out.why = saved.error();
  } else {
    // For anything but a readable small file, text carries the reason instead of the contents.
    out.why = file->text;
  }
  // Renamed, never opened: a link is moved as a link.
  out.aside = options_.saved_file + ".damaged";
  std::rename(options_.saved_file.c_str(), out.aside.c_str());
  return out;
}

// The copy in memory wins, so the file matters only until switch_on has stored one. A copy read
// from the file is returned but not kept in saved_; switch_on does that itself.
records::Result<std::optional<SavedDesktopSettings>> LinuxProxySwitch::load_saved() {
  if (auto held = saved_settings()) return held;
  auto file = read_saved_file();
  if (!file) return fail(file.error());
  if (!file->aside.empty()) {
    print("保存的系统代理设置已损坏（" + file->why + "），已移到 " + file->aside);
  }
  return std::move(file->settings);
}

// Drops both the memory and the disk copy, because either one left behind would be taken as the
// user's settings by the next load_saved. A file that is already gone is no error.
void LinuxProxySwitch::forget_saved() {
  {
    std::lock_guard lock(mutex_);
    saved_.reset();
  }
  std::error_code ignored;
  std::filesystem::remove(options_.saved_file, ignored);
}

// The order carries the guarantee: the copy is on disk before the desktop setting changes, so a
// crash at any later point leaves recover something to work from.
records::Result<ProxyOutcome> LinuxProxySwitch::switch_on(const ProxyAddress& proxy) {
  std::lock_guard operation(operation_mutex_);
  auto found = read(std::nullopt);
  if (!found) return fail(found.error());
  if (!found->settings) {
    print("未找到可设置的系统代理: " + found->missing);
    return ProxyOutcome::manual;
  }
  const DesktopKind kind = found->settings->kind();

  auto saved = load_saved();
  if (!saved) return fail("读取保存的系统代理设置失败: " + saved.error());
  if (*saved) {
    // The first copy stays: the setting may already be ours.
    std::lock_guard lock(mutex_);
    // The copy may come from the file, so it is stored in memory as well for later restores and
    // for own_proxy.
    saved_ = **saved;
  } else if (points_at(kind, found->current, proxy)) {
    // Saving now would record our own proxy as the user's setting. With no copy, restore switches
    // the proxy off instead.
    print("系统代理已指向 " + proxy.text() + "，没有可保存的原始设置");
  } else {
    SavedDesktopSettings copy = settings_to_save(kind, proxy, found->current);
    // The copy carries the proxy address too, so a later run can tell which values were ours. If
    // the file can't be written, the switch ends here with the desktop untouched.
    if (auto written = platform::write_file_atomically(options_.saved_file,
                                                       encode_saved_settings(copy));
        !written) {
      return fail("保存系统代理设置失败: " + written.error());
    }
    std::lock_guard lock(mutex_);
    saved_ = std::move(copy);
  }
  {
    // Set before the write, so that a restore or force_off after a failed or partial write still
    // looks for this proxy. The block ends the lock before the slow desktop calls.
    std::lock_guard lock(mutex_);
    own_ = proxy;
  }

  // A failure here or in the read-back keeps the saved copy, so a restore can still undo whatever
  // was written.
  if (auto written = found->settings->write(switch_on_values(kind, proxy)); !written) {
    return fail("写入系统代理设置失败: " + written.error());
  }
  auto after = found->settings->read_all();
  if (!after) return fail("系统代理设置未生效: " + after.error());
  if (!points_at(kind, *after, proxy)) {
    return fail("系统代理设置未生效: 读回的设置没有指向 " + proxy.text());
  }
  print("系统代理已设置为: " + proxy.text() + " (" + std::string(desktop_label(kind)) + ")");
  return ProxyOutcome::set;
}

records::Result<void> LinuxProxySwitch::restore() {
  std::lock_guard operation(operation_mutex_);
  return restore_unlocked();
}

// The caller must hold operation_mutex_; it is not recursive, which is why restore_and_verify
// calls this and not restore. With a saved copy it writes back the entries restore_values selects;
// without one it switches the proxy off, provided the setting points at ours.
records::Result<void> LinuxProxySwitch::restore_unlocked() {
  auto saved = load_saved();
  if (!saved) return fail("读取保存的系统代理设置失败: " + saved.error());
  const ProxyAddress proxy = *saved ? (*saved)->proxy : own_proxy();
  // A saved copy belongs to one kind of desktop, so that kind is asked for even if the present
  // session is another.
  auto found = read(*saved ? std::optional((*saved)->kind) : std::nullopt);
  if (!found) return fail(found.error());
  if (!found->settings) {
    if (*saved) return fail("找不到保存时的系统代理设置: " + found->missing);
    print("未找到可设置的系统代理，无需恢复");
    return {};
  }
  const DesktopKind kind = found->settings->kind();
  if (*saved) {
    // Key by key: what the user changed while we were on stays theirs.
    const SettingValues changes = restore_values(**saved, found->current);
    if (changes.empty()) {
      print("系统代理中已没有本程序写入的设置，保留当前设置");
      return {};
    }
    if (auto written = found->settings->write(changes); !written) {
      return fail("恢复系统代理设置失败: " + written.error());
    }
    print("系统代理已恢复到原始状态");
    return {};
  }
  if (!points_at(kind, found->current, proxy)) {
    print("系统代理没有指向 " + proxy.text() + "，保留当前设置");
    return {};
  }
  if (auto written = found->settings->write(switch_off_values(kind)); !written) {
    return fail("关闭系统代理失败: " + written.error());
  }
  print("系统代理已关闭");
  return {};
}

records::Result<void> LinuxProxySwitch::restore_and_verify() {
  std::lock_guard operation(operation_mutex_);
  // Fetched before forget_saved, since own_proxy may get its answer from the saved copy that call
  // clears.
  const ProxyAddress proxy = own_proxy();
  if (auto restored = restore_unlocked(); !restored) return restored;
  forget_saved();
  print("验证系统代理是否已恢复...");
  // Looks at the setting of the current session, which need not be the kind the copy was saved
  // from.
  auto found = read(std::nullopt);
  if (!found || !found->settings || !points_at(found->settings->kind(), found->current, proxy)) {
    print("代理已正确恢复");
    return {};
  }
  print("警告: 代理仍然指向本程序，尝试强制关闭...");
  if (auto off = found->settings->write(switch_off_values(found->settings->kind())); !off) {
    return fail("强制关闭代理失败: " + off.error());
  }
  print("已强制关闭代理");
  return {};
}

void LinuxProxySwitch::force_off() {
  std::lock_guard operation(operation_mutex_);
  auto found = read(std::nullopt);
  if (!found || !found->settings ||
      !points_at(found->settings->kind(), found->current, own_proxy())) {
    return;
  }
  if (found->settings->write(switch_off_values(found->settings->kind()))) {
    print("已关闭指向本程序的系统代理");
  }
}

// Changes nothing and takes no operation lock, so it can report while a switch is under way.
// Without a readable setting, state keeps its initial values and the server is shown as not set.
std::string LinuxProxySwitch::status() {
  print("=== 检查系统代理状态 ===");
  ProxyState state;
  if (auto found = read(std::nullopt); !found) {
    print("无法读取系统代理设置: " + found.error());
  } else if (!found->settings) {
    print("桌面代理设置: 无（" + found->missing + "）");
  } else {
    const DesktopKind kind = found->settings->kind();
    state = proxy_state(kind, found->current);
    print("桌面代理设置: " + std::string(desktop_label(kind)));
  }
  print(std::string("代理启用: ") + (state.enabled ? "true" : "false"));
  print("代理服务器: " + state.server.value_or("未设置"));
  print("========================");
  return proxy_status_text(state.enabled, state.server.value_or("未设置"));
}

// Meant to run at start-up, before the first switch_on. Takes the instance lock first, since a
// saved file may belong to another running instance whose proxy is still in use; only then is the
// file read and its copy applied. No saved file leaves the result at its default.
Recovery LinuxProxySwitch::recover() {
  std::lock_guard operation(operation_mutex_);
  Recovery recovery;
  const std::filesystem::path file(options_.saved_file);
  std::error_code ec;
  // True only when the directory was newly made, so the mode of one that already existed is left
  // alone.
  if (std::filesystem::create_directories(file.parent_path(), ec)) {
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  // The lock is held until destruction, so a repeated call skips this step. The kernel drops a
  // flock when its last descriptor closes, so a crashed run leaves no stale lock even though the
  // .lock file remains.
  if (instance_lock_ < 0) {
    const std::string lock_path = options_.saved_file + ".lock";
    // O_CLOEXEC keeps the descriptor out of programs we start, such as kwriteconfig; an inherited
    // one could hold the lock after we exit.
    instance_lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (instance_lock_ >= 0 && ::flock(instance_lock_, LOCK_EX | LOCK_NB) != 0) {
      ::close(instance_lock_);
      // Back to -1, so the destructor doesn't close it again and a later call can try for the lock
      // once more.
      instance_lock_ = -1;
      print("[启动] 另一个 QuorvaneVPN 正在运行，不检查系统代理");
      recovery.result = Recovery::Result::other_instance;
      return recovery;
    }
  }

  auto on_disk = read_saved_file();
  if (!on_disk) {
    recovery.result = Recovery::Result::failed;
    recovery.notice = "无法读取保存的系统代理设置（" + on_disk.error() +
                      "），系统代理设置未作更改。请在系统设置中检查网络代理。";
    print("[启动] " + recovery.notice);
    return recovery;
  }
  if (!on_disk->aside.empty()) {
    recovery.result = Recovery::Result::damaged;
    recovery.notice = "上次保存的系统代理设置已损坏，无法恢复，系统代理设置未作更改。"
                      "请在系统设置中检查网络代理（损坏的文件已移到 " + on_disk->aside + "）。";
    print("[启动] " + recovery.notice + " 原因: " + on_disk->why);
    return recovery;
  }
  if (!on_disk->settings) return recovery;
  auto saved = std::move(on_disk->settings);
  auto found = read(saved->kind);
  if (!found || !found->settings) {
    recovery.result = Recovery::Result::failed;
    recovery.notice = "无法恢复上次连接前的系统代理设置: " +
                      (found ? found->missing : found.error()) + "。请在系统设置中检查网络代理。";
    print("[启动] " + recovery.notice);
    return recovery;
  }
  const SettingValues changes = restore_values(*saved, found->current);
  if (changes.empty()) {
    // The user has set every key of ours since: theirs stands, our copy is stale.
    forget_saved();
    print("[启动] 系统代理中已没有本程序写入的设置，丢弃上次保存的设置");
    return recovery;
  }
  // On failure the saved file stays in place, so the next start tries again; it is removed only
  // once the write has succeeded.
  if (auto written = found->settings->write(changes); !written) {
    recovery.result = Recovery::Result::failed;
    recovery.notice = "无法恢复上次连接前的系统代理设置: " + written.error() +
                      "。请在系统设置中检查网络代理。";
    print("[启动] " + recovery.notice);
    return recovery;
  }
  forget_saved();
  recovery.result = Recovery::Result::restored;
  print("[启动] 上次运行没有恢复系统代理，已恢复到连接前的设置");
  return recovery;
}

}  // namespace quorvane::system_proxy
