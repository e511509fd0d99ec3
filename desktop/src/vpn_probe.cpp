// Drives the supervisor and the local HTTP proxy from the command line, for the end-to-end
// tests: vpn_probe --api-port N --program P --leftover NAME <command> [argument]
//   restart | ensure | health | status | stop | start-config JSON | speed-test JSON |
//   speed-batch JSON | speed-fastest | proxy LISTEN_PORT SOCKS_PORT | pid
// Prints one line "ok <JSON>" or "error <text>".
#include <csignal>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "desktop/src/core_config.hpp"
#include "desktop/src/http_proxy.hpp"
#include "desktop/src/speed_commands.hpp"
#include "desktop/src/vpn_manager.hpp"

namespace vpn = quorvane::vpn;
namespace records = quorvane::records;

namespace {

// Prints the result line and returns the process exit code: 0 for ok, 1 for an error. main uses 2
// for wrong usage, so a caller can tell the cases apart.
int report(const vpn::Result<vpn::Json>& result) {
  if (result) {
    // The indent of -1 keeps the JSON on one line, as the output format needs. The replace handler
    // substitutes invalid UTF-8, where the default handler would throw.
    std::cout << "ok " << result->dump(-1, ' ', false, vpn::Json::error_handler_t::replace)
              << std::endl;
    return 0;
  }
  std::cout << "error " << result.error() << std::endl;
  return 1;
}

// A command without a value is printed as "ok null", so success keeps the same shape as for the
// others; an error goes through unchanged.
int report(const vpn::Result<void>& result) {
  if (result) return report(vpn::Result<vpn::Json>(vpn::Json(nullptr)));
  return report(vpn::Result<vpn::Json>(records::fail(result.error())));
}

// A VpnConnectConfig from a JSON object with its member names.
vpn::VpnConnectConfig connect_config(const vpn::Json& j) {
  // The defaults stand in for absent keys only. A key holding another JSON type makes value()
  // throw, so node_port has to be a string while speed_limit and socks5_port are numbers.
  vpn::VpnConnectConfig c;
  c.node_ip = j.value("node_ip", "");
  c.node_port = j.value("node_port", "");
  c.token = j.value("token", "");
  c.protocol = j.value("protocol", "");
  c.extra = j.value("extra", "");
  c.speed_limit = j.value("speed_limit", 0u);
  c.socks5_port = j.value("socks5_port", vpn::CORE_SOCKS5_PORT);
  c.all_proxy = j.value("all_proxy", false);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, a write to a connection the peer has closed returns an error instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  vpn::CoreOptions options;
  int i = 1;
  // Flags come in pairs before the command. For "--api-port 9000 status" the loop leaves i at 3,
  // the command; a last word without a value after it also ends the loop.
  for (; i + 1 < argc && std::string(argv[i]).starts_with("--"); i += 2) {
    const std::string flag = argv[i];
    if (flag == "--api-port") options.api_port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    if (flag == "--program") options.program = argv[i + 1];
    if (flag == "--leftover") options.leftover_name = argv[i + 1];
  }
  if (i >= argc) {
    std::cerr << "usage: vpn_probe [--api-port N] [--program P] [--leftover NAME] COMMAND\n";
    return 2;
  }
  const std::string command = argv[i];
  const std::string argument = i + 1 < argc ? argv[i + 1] : "";
  // Takes the options as they stand now, so the flags have to be read before this line.
  vpn::VpnManager manager(options);

  if (command == "restart") return report(manager.start_core_api(nullptr));
  if (command == "ensure") return report(manager.ensure_core_api(nullptr));
  if (command == "health") return report(manager.check_core_health());
  if (command == "status") return report(vpn::Result<vpn::Json>(manager.get_core_status()));
  if (command == "stop") return report(manager.stop_core_client());
  if (command == "speed-fastest") return report(vpn::speed_fastest(manager, nullptr));
  if (command == "start-config") {
    auto input = records::parse(argument);
    if (!input) return report(vpn::Result<vpn::Json>(records::fail(input.error())));
    // The builder returns text, so it is parsed again to place the configuration in the request
    // body as a JSON object and not as a quoted string.
    const std::string text = vpn::build_core_client_config(connect_config(*input));
    auto config = records::parse(text);
    vpn::Json body = vpn::Json::object();
    body["config"] = *config;
    return report(manager.request_core_api(vpn::HttpMethod::post, "/api/v1/client/start",
                                           "VPN_START_FAILED", 10, body));
  }
  if (command == "speed-test") {
    // The parameters are read before the manager is used, so bad input is reported without a test
    // being started.
    auto params = records::from_text<records::SpeedTestParams>(argument);
    if (!params) return report(vpn::Result<vpn::Json>(records::fail(params.error())));
    return report(vpn::speed_test(manager, nullptr, *params));
  }
  if (command == "speed-batch") {
    auto params = records::from_text<records::SpeedBatchParams>(argument);
    if (!params) return report(vpn::Result<vpn::Json>(records::fail(params.error())));
    return report(vpn::speed_test_batch(manager, nullptr, *params));
  }
  // Needs both ports; with fewer, control falls through to the unknown-command message and exit
  // code 2.
  if (command == "proxy" && i + 2 < argc) {
    boost::asio::io_context io;
    int code = 0;
    vpn::serve_http_proxy(
        io,
        vpn::init_http_proxy_config(static_cast<std::uint16_t>(std::stoi(argv[i + 1])),
                                    static_cast<std::uint16_t>(std::stoi(argv[i + 2]))),
        [&](const vpn::Result<void>& ended) {
          if (!ended) std::cerr << "启动HTTP代理转换器失败: " << ended.error() << std::endl;
          // Set however the proxy ended, so the code is 1 once this callback has run, also when no
          // error text was printed.
          code = 1;
        });
    // Runs the proxy on this thread and blocks until no work is left. The callback holds code by
    // reference, so code is read only after this returns.
    io.run();
    return code;
  }
  std::cerr << "unknown command " << command << '\n';
  return 2;
}
