/*
 * Turns the chosen node into the JSON the core starts with and prints what it read and chose.
 * build_core_client_config fills the client object, adds the CDN members only for a ws node with
 * at least one front address, and passes the object on to be wrapped and logged. The returned
 * configuration holds the real token, while the logged copy has it replaced. An unreadable extra
 * text does not stop the build.
 */
#include "desktop/core_supervisor/start_config.hpp"

#include <iostream>
#include <random>

#include "desktop/records/records.hpp"
#include "desktop/text/utf8.hpp"

namespace quorvane::core_supervisor {
namespace {

constexpr std::string_view kRedacted = "***";

std::string render(const Json& value) {
  // Without the replace handler dump throws on invalid UTF-8; here a stray byte in a node's
  // address is logged as U+FFFD.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Goes down through objects and arrays, which is how it reaches the token inside "client".
void redact_in_place(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "token" && member.is_string()) {
        member = kRedacted;
      } else {
        redact_in_place(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redact_in_place(element);
  }
}

// Needs at least one piece, since with none size() - 1 would wrap round. The result refers into
// `pieces`, which must outlive it.
const std::string& pick_at_random(const std::vector<std::string>& pieces) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> index(0, pieces.size() - 1);
  return pieces[index(generator)];
}

void log_line(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

}  // namespace

std::vector<std::string> split_front_addresses(std::string_view cf_ips) {
  std::vector<std::string> pieces;
  while (true) {
    const auto comma = cf_ips.find(',');
    // Without a further comma this takes the rest of the text. " a , ,b," splits into "a", "", "b"
    // and "", of which two are kept.
    const std::string_view piece = text::trim(cf_ips.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    cf_ips.remove_prefix(comma + 1);
  }
  return pieces;
}

std::string redact_token(const Json& config) {
  // Redacts a copy, because the caller still has to send the real token.
  Json copy = config;
  redact_in_place(copy);
  return render(copy);
}

Json build_core_config_json(Json client) {
  Json config = Json::object();
  config["log_level"] = "info";
  config["client"] = std::move(client);
  log_line("=== 最终 Zarvex 配置 ===");
  log_line(redact_token(config));
  log_line(std::string(22, '='));
  return config;
}

Json build_core_client_config(const VpnConnectConfig& config) {
  const std::string default_addr = config.node_ip + ":" + config.node_port;
  const std::string protocol = text::ascii_lower(config.protocol);

  log_line("=== VPN 连接信息 ===");
  log_line("node_ip: " + config.node_ip);
  log_line("node_port: " + config.node_port);
  log_line("protocol: " + protocol);
  log_line("extra: " + config.extra);
  log_line(std::string(20, '='));

  records::NodeExtraConfig extra;
  if (config.extra.empty()) {
    log_line("extra 为空，使用默认配置");
  } else if (auto read = records::from_text<records::NodeExtraConfig>(config.extra)) {
    extra = std::move(*read);
    log_line("extra 解析成功: " + records::to_debug_text(extra));
  } else {
    log_line("extra 解析失败: " + read.error() + ", 使用默认配置");
  }

  Json client = Json::object();
  client["socks5_port"] = config.socks5_port;
  client["token"] = config.token;
  client["encrypt"] = true;
  client["protocol"] = protocol;
  client["enable_udp"] = true;
  client["fakedns"] = true;
  client["speed_limit"] = config.speed_limit;
  client["routing"] = {{"builtin_mode", true},
                       {"routing_mode", config.all_proxy ? "all_proxy" : "foreign_direct"}};
  client["server_addr"] = default_addr;

  if (protocol == "ws" && extra.cf_ips) {
    const auto fronts = split_front_addresses(*extra.cf_ips);
    if (fronts.empty()) {
      log_line("Warning: cf_ips 为空，使用默认配置");
    } else {
      const std::string& front = pick_at_random(fronts);
      // An address that is present but empty is kept; only an absent one gives way to the node's
      // own.
      const std::string server_addr = extra.server_addr.value_or(default_addr);
      // TLS is on when ws_tls is absent. Otherwise only "true", in any case, turns it on, so "1"
      // means off.
      const bool tls = !extra.ws_tls || text::ascii_lower(*extra.ws_tls) == "true";
      log_line("使用 CDN 配置: server_addr=" + server_addr + ", ws_ip=" + front +
               ", ws_tls=" + (tls ? "true" : "false"));
      client["server_addr"] = server_addr;
      client["ws_ip"] = front;
      client["ws_tls"] = tls;
      if (extra.ws_path) client["ws_path"] = *extra.ws_path;
    }
  }
  return build_core_config_json(std::move(client));
}

}  // namespace quorvane::core_supervisor
