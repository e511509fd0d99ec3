// Drives the supervisor, the tunnel commands and the local HTTP proxy for the end-to-end tests.
//   vpn_probe [--api-port N] [--program P] [--core-record FILE] [--socks-port N] [--http-port N]
// reads one command a line from standard input and answers each with one line
// "@@result ok <JSON>" or "@@result error <text>" (the commands' own log lines come before it):
//   restart | ensure | health | status | stop | start-config JSON | speed-test JSON |
//   speed-batch JSON | speed-fastest | connect JSON | vpn-status | disconnect |
//   cleanup-window | cleanup-exit
// The local HTTP proxy that connect starts runs on its own I/O pool, as in QuorvaneVPN, until
// the probe ends.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

#include "desktop/commands/speed.hpp"
#include "desktop/commands/tunnel.hpp"
#include "desktop/core_supervisor/start_config.hpp"
#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/local_proxy/http_proxy.hpp"

namespace commands = quorvane::commands;
namespace core_supervisor = quorvane::core_supervisor;
namespace local_proxy = quorvane::local_proxy;
namespace records = quorvane::records;

namespace {

void report(const records::Result<records::Json>& result) {
  if (result) {
    std::cout << "@@result ok " << records::to_text(*result) << std::endl;
  } else {
    std::cout << "@@result error " << result.error() << std::endl;
  }
}

void report(const records::Result<void>& result) {
  if (result) {
    report(records::Result<records::Json>(records::Json(nullptr)));
  } else {
    report(records::Result<records::Json>(records::fail(result.error())));
  }
}

template <class T>
records::Result<T> read(const std::string& text) {
  auto value = records::from_text<T>(text);
  if (!value) return records::fail(value.error());
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  core_supervisor::CoreOptions options;
  commands::tunnel::Setup setup;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--api-port") options.api_port = static_cast<std::uint16_t>(std::stoi(value));
    if (flag == "--program") options.program = value;
    if (flag == "--core-record") options.core_record = value;
    if (flag == "--socks-port") setup.socks5_port = static_cast<std::uint16_t>(std::stoi(value));
    if (flag == "--http-port") setup.http_proxy_port = static_cast<std::uint16_t>(std::stoi(value));
  }
  core_supervisor::Supervisor manager(options);
  // The Windows branch, against the stand-in tools and the registry file the test names.
  auto tools = quorvane::system_proxy::default_proxy_tool_settings();
  tools.branch = quorvane::system_proxy::ProxyBranch::windows;
  quorvane::system_proxy::ProxySwitch proxies(std::move(tools));

  setup.start_http_proxy = local_proxy::start_http_proxy;
  setup.watchdog.interval = std::chrono::milliseconds(500);
  commands::tunnel::Tunnel tunnel(manager, proxies, setup);

  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "restart") {
      report(manager.start_core_api(nullptr));
    } else if (command == "ensure") {
      report(manager.ensure_core_api(nullptr));
    } else if (command == "health") {
      report(manager.check_core_health());
    } else if (command == "status") {
      report(records::Result<records::Json>(manager.get_core_status()));
    } else if (command == "stop") {
      report(manager.stop_core_client());
    } else if (command == "speed-fastest") {
      report(commands::speed::fastest(manager, nullptr));
    } else if (command == "speed-test") {
      auto params = read<records::SpeedTestParams>(argument);
      report(params ? commands::speed::test(manager, nullptr, *params)
                    : records::Result<records::Json>(records::fail(params.error())));
    } else if (command == "speed-batch") {
      auto params = read<records::SpeedBatchParams>(argument);
      report(params ? commands::speed::batch(manager, nullptr, *params)
                    : records::Result<records::Json>(records::fail(params.error())));
    } else if (command == "connect") {
      auto params = read<records::VpnConnectParams>(argument);
      report(params ? tunnel.connect(nullptr, *params)
                    : records::Result<records::Json>(records::fail(params.error())));
    } else if (command == "vpn-status") {
      report(records::Result<records::Json>(tunnel.status()));
    } else if (command == "disconnect") {
      report(tunnel.disconnect());
    } else if (command == "cleanup-window") {
      tunnel.clean_up_on_window_close();
      report(records::Result<records::Json>(records::Json(nullptr)));
    } else if (command == "cleanup-exit") {
      report(records::Result<records::Json>(tunnel.clean_up_on_exit()));
    } else {
      report(records::Result<records::Json>(records::fail("unknown command " + command)));
    }
  }
  // The proxy's threads still run: leave without static destructors, as QuorvaneVPN does.
  std::cout << std::flush;
  _exit(0);
}
