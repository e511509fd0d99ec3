/*
 * Takes a VPN tunnel from connect to clean-up. A connect starts the core's API and its client,
 * checks that the node answers, sets the watchdog on the core, starts the local HTTP proxy and
 * only then switches the system proxy; disconnect, the clean-ups and a lost core undo this.
 * Commands and the core-lost report hold lock_, so one at a time changes the connection id, the
 * watch and the proxy settings. The node's state has its own node_mutex_, taken after lock_ where
 * both are held. The free functions at the end use one process-wide Tunnel or the proxy switch
 * itself.
 */
#include "desktop/commands/tunnel.hpp"

#include <iostream>
#include <mutex>
#include <thread>

#include "desktop/commands/node_probe.hpp"
#include "desktop/core_supervisor/start_config.hpp"
#include "desktop/local_proxy/http_proxy.hpp"
#include "desktop/platform/own_listener.hpp"
#include "desktop/platform/random.hpp"

namespace quorvane::commands {
namespace {

using core_supervisor::AppHandle;
using core_supervisor::build_core_client_config;
using core_supervisor::error_json;
using core_supervisor::HttpMethod;
using core_supervisor::is_port_in_use;
using core_supervisor::redact_token;
using core_supervisor::Supervisor;
using core_supervisor::VpnConnectConfig;
using records::Json;
using records::Result;

using records::fail;

// Time between the core's start reply and the status question, so that a client which dies at once
// is noticed.
constexpr std::chrono::milliseconds kConfirmPause{500};
constexpr std::chrono::seconds kStartTimeout{10};
// How long a just-started local proxy may take to hold its port.
constexpr std::chrono::milliseconds kListenerWait{2000};

void out(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

void err(std::string_view line) {
  std::cerr << line << '\n' << std::flush;
}

// The texts of one clean-up's proxy step; the window close logs in English, the command in Chinese.
struct RestoreTexts {
  std::string_view done, failed, attempting, attempted;
};

// restore_and_verify_system_proxy, and the last-resort reset when it fails.
void restore_or_force_off(system_proxy::ProxySwitch& proxies, const RestoreTexts& texts) {
  if (auto verified = proxies.restore_and_verify_system_proxy(); verified) {
    out(texts.done);
  } else {
    err(std::string(texts.failed) + verified.error());
    out(texts.attempting);
    // No outcome of this reset is looked at, which is why the last text speaks only of an attempt.
    proxies.force_proxy_off();
    out(texts.attempted);
  }
}

// {"message": message, "success": true}
Json success_with(std::string_view message) {
  Json answer = Json::object();
  answer["message"] = message;
  answer["success"] = true;
  return answer;
}

// The page's view of the switch: {"http_proxy", "message", "socks5_proxy", "state"}, state
// "set", "manual" (no supported setting: applications must be pointed at us by hand) or
// "failed" (the message says why). The desktop is only switched once our own listener holds
// the port it will name.
Json switch_system_proxy(tunnel::ProxySwitch& proxies, const tunnel::Setup& setup) {
  const std::string http = "127.0.0.1:" + std::to_string(setup.http_proxy_port);
  const std::string socks = "127.0.0.1:" + std::to_string(setup.socks5_port);
  Json report = Json::object();
  report["http_proxy"] = http;
  report["socks5_proxy"] = socks;
  // Both addresses are already in the report, so a failed switch still tells the page what to
  // enter by hand.
  auto failed = [&](const std::string& why) {
    err("设置系统代理失败: " + why);
    out("VPN已连接，但系统代理设置失败，请手动配置代理: " + http);
    report["message"] = why;
    report["state"] = "failed";
    return report;
  };
  // Without a start function there is no listener of ours to wait for, and the switch goes ahead
  // at once. With one, the detached proxy gets up to 2 s to take the port.
  if (setup.start_http_proxy &&
      !platform::wait_until_listening_here(setup.http_proxy_port, kListenerWait)) {
    // Both cases leave the system proxy untouched; the second question only picks the message:
    // another program holds the port, or nobody does.
    return failed(is_port_in_use(setup.http_proxy_port)
                      ? http + " 已被其他程序占用，系统代理未更改"
                      : "本地HTTP代理未能在 " + http + " 上监听，系统代理未更改");
  }
  auto set = proxies.set_system_proxy("127.0.0.1", setup.http_proxy_port);
  if (!set) return failed(set.error());
  if (*set == system_proxy::ProxyOutcome::manual) {
    const std::string text =
        "未找到可设置的系统代理，请让应用使用 HTTP 代理 " + http + " 或 SOCKS5 代理 " + socks;
    out("VPN已连接，" + text);
    report["message"] = text;
    report["state"] = "manual";
    return report;
  }
  out("VPN已连接并设置系统代理: " + http);
  report["message"] = "系统代理已设置为: " + http;
  report["state"] = "set";
  return report;
}

}  // namespace

namespace tunnel {
namespace {

Setup with_node_check(Setup setup) {
  if (!setup.check_node) {
    // The port and the target are captured by value, since setup is moved away while the closure
    // lives on. A check the caller brought is kept.
    setup.check_node = [port = setup.socks5_port, target = probe_target(settings::kDefaultTestUrl)](
                           std::chrono::milliseconds limit) {
      return probe_node(port, target, limit);
    };
  }
  return setup;
}

}  // namespace

// The order of the members matters: setup_ is filled before watchdog_ takes its options from it.
// The watchdog's callbacks hold this, so a Tunnel must stay at its address. The node callback
// turns a check into an optional fault, where none means that the node answered.
Tunnel::Tunnel(Supervisor& core, ProxySwitch& proxies, Setup setup)
    : core_(core),
      proxies_(proxies),
      setup_(with_node_check(std::move(setup))),
      watchdog_([this] { return bool(core_.check_core_health()); },
                [this](std::uint64_t watch, core_supervisor::CoreLoss loss) {
                  on_core_lost(watch, loss);
                },
                setup_.watchdog,
                [this]() -> std::optional<std::string> {
                  auto answered = setup_.check_node(setup_.watch_check_limit);
                  if (answered) return std::nullopt;
                  return std::move(answered).error();
                },
                [this](std::uint64_t watch, std::optional<std::string> fault) {
                  on_node(watch, std::move(fault));
                }) {}

void Tunnel::watch_core() {
  // Without a held core there is nothing to watch: watch_ stays empty and status() reports the
  // node as answering.
  auto held = core_.held_core();
  if (!held) return;
  // Kept so that on_core_lost can name to end_core_process the very core that was watched.
  watched_core_ = held->serial;
  // Under the node's lock, so that no report for this watch can come before it is known.
  std::lock_guard node(node_mutex_);
  watch_ = watchdog_.watch(std::move(held->handle), held->pid);
  node_watch_ = *watch_;
  node_answering_ = true;
}

// Expects lock_ to be held. Clearing watch_ makes an on_core_lost still waiting for its turn drop
// out. node_mutex_ is taken only after unwatch has returned, so an on_node under way can finish
// meanwhile.
void Tunnel::stop_watching() {
  watch_.reset();
  watchdog_.unwatch();
  std::lock_guard node(node_mutex_);
  node_watch_ = 0;
}

// The id is asked first: without one the core is not queried, and a core left by an earlier run
// does not count even if it answers.
bool Tunnel::ours_running() {
  return core_.current_connection_id() && core_.get_core_status();
}

// Takes only node_mutex_, so a report need not wait for a long connect. A report for another watch
// is dropped. It changes just the flag that status() reads; the tunnel and the proxy settings stay
// as they are.
void Tunnel::on_node(std::uint64_t watch, std::optional<std::string> fault) {
  std::lock_guard node(node_mutex_);
  if (node_watch_ != watch) return;
  node_answering_ = !fault;
  if (fault) {
    err("[监控] 节点无响应，连接保持，系统代理未更改: " + *fault);
  } else {
    err("[监控] 节点已恢复响应");
  }
}

// Waits its turn like a command, so it never cuts into a connect or disconnect that is under way.
void Tunnel::on_core_lost(std::uint64_t watch, core_supervisor::CoreLoss loss) {
  std::lock_guard turn(lock_);
  if (watch_ != watch) return;  // disconnected, or connected anew, meanwhile
  watch_.reset();
  if (loss == core_supervisor::CoreLoss::exited) {
    err("[监控] zarvex 进程已退出，VPN 连接已断开");
  } else {
    err("[监控] zarvex 进程无响应（连续 " + std::to_string(setup_.watchdog.failures_in_a_row) +
        " 次健康检查失败），已结束该进程，VPN 连接已断开");
  }
  // With the id gone ours_running() is false, so the next connect is not refused as
  // ALREADY_CONNECTED.
  core_.set_connection_id(std::nullopt);
  core_.end_core_process(watched_core_);  // a hung core is ended; an ended one is reaped
  restore_or_force_off(proxies_, {"[监控] 系统代理已恢复", "[监控] 恢复系统代理失败: ",
                                  "[监控] 尝试强制关闭系统代理...", "[监控] 已尝试强制关闭系统代理"});
}

// The mode is checked before lock_ is taken, so a wrong one fails without waiting for other
// commands. The system proxy is switched last, after every return that fails, so a connect that
// ends in an error has not called set_system_proxy. The local HTTP proxy, too, is started only
// once the node has answered.
Result<Json> Tunnel::connect(const AppHandle* app, const records::VpnConnectParams& params) {
  constexpr std::string_view kCode = "VPN_START_FAILED";
  if (params.smart_mode != "smart1" && params.smart_mode != "smart2") {
    return fail("无效的智能模式");
  }
  VpnConnectConfig config;
  config.node_ip = params.domain;
  config.node_port = params.port;
  config.group_name = params.group_name;
  config.token = params.user_token;
  config.protocol = params.agent_protocol;
  config.extra = params.extra.value_or("");
  config.speed_limit = params.speed_limit.value_or(0);
  config.socks5_port = setup_.socks5_port;
  config.http_proxy_port = setup_.http_proxy_port;
  // "smart2" turns this on; "smart1", the only other mode that gets here, leaves it off.
  config.all_proxy = params.smart_mode == "smart2";

  std::lock_guard turn(lock_);
  // Only a tunnel of ours counts: a core that an earlier run left behind is ended by the
  // restart like any stale core.
  if (ours_running()) return fail(error_json("ALREADY_CONNECTED", "already connected"));
  stop_watching();  // the restart ends the core the watchdog may be watching
  if (auto started = core_.start_core_api(app); !started) return fail(started.error());

  Json start = build_core_client_config(config);
  out("=== Zarvex VPN 配置 ===");
  // The configuration carries the user's token, so the log gets the redacted text. This must come
  // before start is moved into the body.
  out(redact_token(start));
  out(std::string(21, '='));
  Json body = Json::object();
  body["config"] = std::move(start);

  auto reply_value =
      core_.request_core_api(HttpMethod::post, "/api/v1/client/start", kCode, kStartTimeout, body);
  // Three layers can fail: the request itself, whose error is passed on as it is; a reply of the
  // wrong shape; and a well-formed reply with success false, whose own message is used when it has
  // one.
  if (!reply_value) return fail(reply_value.error());
  auto reply = records::from_value<records::ZarvexApiResponse>(*reply_value);
  if (!reply) return fail(error_json(kCode, "start response parse failed: " + reply.error()));
  if (!reply->success) {
    return fail(error_json(kCode, reply->message.value_or("start vpn client failed")));
  }
  out("VPN 客户端启动成功: " + (reply->data ? "Some(" + records::to_text(*reply->data) + ")"
                                            : std::string("None")));

  const std::string id = platform::uuid_v4();
  // Set only after the core has accepted the start. From here on ours_running() depends on the
  // core's status alone.
  core_.set_connection_id(id);
  std::this_thread::sleep_for(kConfirmPause);
  if (!core_.get_core_status()) {
    if (auto stopped = core_.stop_core_client(); !stopped) return fail(stopped.error());
    return fail(error_json(kCode, "vpn client failed to start"));
  }
  // A tunnel client that runs is not yet a tunnel that carries: one test through it to the
  // node before anything is pointed at it.
  if (auto answered = setup_.check_node(setup_.connect_check_limit); !answered) {
    err("[连接] 节点无法连接: " + answered.error());
    // A failed stop is only logged, so that the page hears the real cause, NODE_UNREACHABLE.
    if (auto stopped = core_.stop_core_client(); !stopped)
      err("停止 VPN 客户端失败: " + stopped.error());
    // Cleared even when the stop failed; otherwise a client still running would count as ours and
    // block the next connect.
    core_.set_connection_id(std::nullopt);
    return fail(error_json("NODE_UNREACHABLE", "node unreachable: " + answered.error()));
  }
  // Starts only now, so the failures above have no watch to take back.
  watch_core();

  if (setup_.start_http_proxy) setup_.start_http_proxy(setup_.http_proxy_port, setup_.socks5_port);
  const std::string http_port = std::to_string(setup_.http_proxy_port);
  out("HTTP代理转换器已启动: 127.0.0.1:" + http_port +
      " -> SOCKS5:127.0.0.1:" + std::to_string(setup_.socks5_port));
  Json answer = Json::object();
  answer["connection_id"] = id;
  answer["proxy_port"] = setup_.http_proxy_port;
  answer["success"] = true;
  // A switch that failed or needs the user's hand is part of a successful answer.
  answer["system_proxy"] = switch_system_proxy(proxies_, setup_);
  return answer;
}

Json Tunnel::status() {
  std::lock_guard turn(lock_);
  const auto id = core_.current_connection_id();
  // The id is reported separately from this: if the core stops while the id is still set, the
  // answer has "connected": false beside a non-null "connection_id".
  const bool connected = id.has_value() && core_.get_core_status();
  Json answer = Json::object();
  answer["connected"] = connected;
  answer["connection_id"] = id ? Json(*id) : Json(nullptr);
  if (connected) {
    std::lock_guard node(node_mutex_);
    // False only when the current watch itself reported a fault: with watch_ 7, node_watch_ 7 and
    // node_answering_ false. With no watch, or a state left from watch 6, the node reads as
    // answering.
    answer["node_answering"] = !watch_ || node_watch_ != *watch_ || node_answering_;
  }
  return answer;
}

Result<Json> Tunnel::disconnect() {
  std::lock_guard turn(lock_);
  out("开始断开VPN连接...");
  // A failed stop returns before anything else is touched: the watchdog keeps its watch and the
  // proxy settings still point at the tunnel.
  if (auto stopped = core_.stop_core_client(); !stopped) return fail(stopped.error());
  stop_watching();
  out("断开前代理状态:\n" + proxies_.print_proxy_status());
  // This result is only logged. The verified restore below runs either way and decides what the
  // page is told.
  if (auto restored = proxies_.restore_system_proxy(); restored) {
    out("已调用恢复系统代理");
  } else {
    err("恢复系统代理失败: " + restored.error());
    out("尝试强制清理代理设置...");
  }
  out("执行强制代理清理验证...");
  // The page hears of a restore that failed: the user's proxy may need their own hand.
  Json report = {{"state", "restored"}};
  // If the first restore failed but this one succeeds, the report remains "restored".
  if (auto verified = proxies_.restore_and_verify_system_proxy(); !verified) {
    err("强制清理代理设置失败: " + verified.error());
    out("使用最后手段清理代理...");
    proxies_.force_proxy_off();
    out("已执行最后手段代理清理");
    // Stays "failed" even though the forced reset has run: switching the proxy off is not the same
    // as putting the user's own settings back.
    report = {{"message", verified.error()}, {"state", "failed"}};
  }
  out("最终代理状态:\n" + proxies_.print_proxy_status());
  out("VPN断开完成");
  Json answer = success_with("已断开连接");
  answer["system_proxy"] = std::move(report);
  return answer;
}

// Never gives up half-way: whatever the stop brings, the proxy settings are still restored.
void Tunnel::clean_up_on_window_close() {
  std::lock_guard turn(lock_);
  stop_watching();
  out("Executing VPN cleanup on window close...");
  // Comes before the restore, since a connect may be queued behind this clean-up and must not
  // switch the proxy on again.
  proxies_.refuse_switch_on();
  // Only a tunnel this process started: a core another run left is not ours to stop.
  if (ours_running()) {
    out("VPN is connected, disconnecting...");
    // A failed stop does not keep the proxy settings from being put back.
    if (core_.stop_core_client()) out("VPN disconnected successfully");
  } else {
    out("VPN not connected, skipping VPN disconnect");
  }
  // Runs without a tunnel too, because the settings may still need putting back after one that has
  // already ended.
  restore_or_force_off(proxies_, {"Proxy settings cleaned up successfully",
                                  "Failed to cleanup proxy settings: ",
                                  "Attempting Windows-specific proxy cleanup...",
                                  "Windows proxy cleanup attempted"});
  out("Window close cleanup completed");
  out("VPN cleanup completed successfully");
}

// Unlike disconnect, it goes on after a failed stop. The answer is the same in every case;
// failures show only in the log.
Json Tunnel::clean_up_on_exit() {
  std::lock_guard turn(lock_);
  stop_watching();
  out("正在执行应用退出清理...");
  if (ours_running()) {
    if (auto stopped = core_.stop_core_client(); stopped) {
      out("VPN连接已清理");
    } else {
      err("清理VPN连接失败: " + stopped.error());
    }
  }
  restore_or_force_off(proxies_, {"代理设置已清理", "清理代理设置失败: ", "尝试强制禁用Windows代理...",
                                  "已尝试强制清理Windows代理设置"});
  return success_with("清理完成");
}

// A function-local static is built once even if several threads ask first. The returned Tunnel is
// constructed in place, which the deleted copy and the watchdog's hold on this both require.
Tunnel& tunnel_global() {
  // The connect command's setup: the local HTTP proxy runs on its own runtime.
  static Tunnel tunnel = [] {
    Setup setup;
    setup.start_http_proxy = local_proxy::start_http_proxy;
    return Tunnel(core_supervisor::supervisor_global(), system_proxy::proxy_switch_global(),
                  std::move(setup));
  }();
  return tunnel;
}

}  // namespace tunnel

Result<Json> vpn_connect(const AppHandle* app, const records::VpnConnectParams& params) {
  return tunnel::tunnel_global().connect(app, params);
}

Json vpn_status() {
  return tunnel::tunnel_global().status();
}

Result<Json> vpn_disconnect() {
  return tunnel::tunnel_global().disconnect();
}

Json cleanup_on_exit() {
  return tunnel::tunnel_global().clean_up_on_exit();
}

void cleanup_on_window_close() {
  tunnel::tunnel_global().clean_up_on_window_close();
}

// Asks the proxy switch directly and takes no turn on the tunnel, so it need not wait for a
// running connect.
Json check_proxy_status() {
  return Json{{"status", system_proxy::proxy_switch_global().print_proxy_status()}};
}

// Uses the proxy switch alone and does not make the tunnel. An empty notice becomes none, so a
// caller that gets a value always has text to show.
std::optional<std::string> restore_system_proxy_after_crash() {
  auto recovery = system_proxy::proxy_switch_global().recover_after_crash();
  if (recovery.notice.empty()) return std::nullopt;
  return std::move(recovery.notice);
}

}  // namespace quorvane::commands
