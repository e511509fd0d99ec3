/*
 * Picks one request path, shared by the ws and h2c transports, and fills the registry that the
 * tunnel client later looks transports up in.
 */
#include "core/internal/transport/factory.hpp"

#include <fmt/ranges.h>

#include "core/internal/transport/h2c/h2c_transport.hpp"
#include "core/internal/transport/kcp/kcp_transport.hpp"
#include "core/internal/transport/module_transport.hpp"
#include "core/internal/transport/tcp/tcp_transport.hpp"
#include "core/internal/transport/ws/ws_transport.hpp"

namespace zarvex::transport {

namespace {

constexpr std::string_view kDefaultPath = "/api/v1/rpc/message";
constexpr std::string_view kQuicPath = "/api/v1/rpc";


}  // namespace

std::shared_ptr<Factory> make_factory(const TransportSettings& settings, logger::Logger& log) {
  auto factory = std::make_shared<Factory>();
  // An empty setting falls back to the default path, since both transports below send this string
  // as it is.
  std::string path = settings.ws_path.empty() ? std::string(kDefaultPath) : settings.ws_path;
  factory->add(std::make_shared<tcp::TCPTransport>());
  auto ws = std::make_shared<ws::WSTransport>(path);
  if (!settings.ws_ip.empty()) {
    ws->set_ws_ip(settings.ws_ip);
    log.info("WebSocket 使用指定 IP: {}", settings.ws_ip);
  }
  if (settings.ws_tls) {
    ws->set_ws_tls(true);
    log.info("WebSocket 启用 TLS (wss://)");
  }
  factory->add(ws);
  factory->add(std::make_shared<kcp::KCPTransport>());
  factory->add(std::make_shared<h2c::H2CTransport>(path));
  // The configured ws_path has no effect here: QUIC takes its own fixed path.
  factory->add(make_quic_module_transport(std::string(kQuicPath)));
  // The names come from the registry's map, so they are logged in key order, not in order of
  // registration.
  log.info("已注册传输协议: [{}]", fmt::join(factory->list(), " "));
  return factory;
}

}  // namespace zarvex::transport
