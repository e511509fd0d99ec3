// Decides per CONNECT target whether it goes "direct", through the tunnel ("proxy") or
// nowhere ("block"): by an ordered rule list, or by the built-in China/foreign method.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/internal/config/config.hpp"
#include "core/internal/routing/action.hpp"
#include "core/pkg/logger/logger.hpp"

namespace zarvex::routing {

// A blocking host-name lookup: the first address as text, or none. Runs on the blocking pool.
using Resolver = std::function<std::optional<std::string>(const std::string& host)>;
Resolver system_resolver();

class Router {
 public:
  static std::shared_ptr<Router> new_router(std::vector<config::RouteRule> rules,
                                            logger::LoggerPtr log, Resolver resolve = system_resolver());
  static std::shared_ptr<Router> new_builtin_router(Action chinese_action,
                                                    Action foreign_action,
                                                    logger::LoggerPtr log,
                                                    Resolver resolve = system_resolver());
  static std::shared_ptr<Router> new_builtin_router_with_mode(std::string_view mode,
                                                              logger::LoggerPtr log,
                                                              Resolver resolve = system_resolver());

  // The action for a target (a name, dotted IPv4 or IPv6 text; a port is dropped).
  // A look-up it needs runs on the blocking pool, never on the calling I/O thread.
  boost::asio::awaitable<Action> route(std::string target) const;
  // The same decision, with the look-up made on the calling thread.
  Action route_blocking(const std::string& target) const;

  const std::string& mode() const { return mode_; }
  Action chinese_action() const { return chinese_action_; }
  Action foreign_action() const { return foreign_action_; }

 private:
  struct Network;
  struct Step;
  Router(logger::LoggerPtr log, Resolver resolve);

  // One pass of the decision; `resolved` holds the look-up's answer once it was made.
  Step decide(const std::string& target,
              const std::optional<std::optional<std::string>>& resolved) const;
  Step decide_builtin(const std::string& target, const std::string& host,
                      const std::optional<std::optional<std::string>>& resolved) const;
  Action unknown_action() const;

  logger::LoggerPtr log_;
  Resolver resolve_;
  bool builtin_ = false;
  std::string mode_;
  Action chinese_action_ = Action::direct;
  Action foreign_action_ = Action::proxy;
  std::vector<config::RouteRule> rules_;
  std::vector<std::optional<std::shared_ptr<const Network>>> rule_networks_;
};

// Whether an address text lies in one of the built-in Chinese IPv4 blocks.
bool is_chinese_ip(std::string_view address);
// The last two labels of a name, or the name itself.
std::string_view root_of(std::string_view name);
bool is_chinese_domain(std::string_view root);
bool is_foreign_domain(std::string_view root);

}  // namespace zarvex::routing
