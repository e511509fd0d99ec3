/*
 * Keeps a short stack of tickets per node under one mutex: take() pops the newest, or returns an
 * empty vector when there is none, and put() drops the oldest of eight to admit a ninth.
 */
#include "core/internal/transport/quic/ticket_store.hpp"

namespace zarvex::transport::quic {

std::vector<std::uint8_t> TicketStore::take(const std::string& node) {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(node);
  if (it == tickets_.end() || it->second.empty()) return {};
  auto ticket = std::move(it->second.back());
  it->second.pop_back();
  return ticket;
}

void TicketStore::put(const std::string& node, std::vector<std::uint8_t> ticket) {
  std::lock_guard lock(mu_);
  auto& kept = tickets_[node];
  if (kept.size() == kPerNode) kept.pop_front();
  kept.push_back(std::move(ticket));
}

}  // namespace zarvex::transport::quic
