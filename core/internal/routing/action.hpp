// What routing decides for a CONNECT target, and the texts that name it in the start
// configuration's rules and in log lines.
#pragma once

#include <optional>
#include <string_view>

namespace zarvex::routing {

enum class Action { direct, proxy, block };

inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kBlock = "block";

// Exactly "direct", "proxy" or "block"; none for any other text.
constexpr std::optional<Action> parse_action(std::string_view text) {
  if (text == kDirect) return Action::direct;
  if (text == kProxy) return Action::proxy;
  if (text == kBlock) return Action::block;
  return std::nullopt;
}

// A rule's action text: one that names no action goes through the tunnel, as "proxy" does.
constexpr Action rule_action(std::string_view text) {
  return parse_action(text).value_or(Action::proxy);
}

constexpr std::string_view action_text(Action a) {
  switch (a) {
    case Action::direct: return kDirect;
    case Action::block: return kBlock;
    case Action::proxy: break;
  }
  return kProxy;
}

}  // namespace zarvex::routing
