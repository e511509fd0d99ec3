/*
 * Tracks open connections by id under one mutex, holding weak references, so an entry does not
 * keep its connection alive; destroying the entry removes the id, and close_all() closes whatever
 * still lives.
 */
#include "core/internal/client/socks5/live_connections.hpp"

#include <vector>

namespace zarvex::socks5 {

LiveConnections::Entry::~Entry() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->held_.erase(id_);
}

LiveConnections::Entry LiveConnections::add(const stream::ConnectionPtr& c) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      held_.emplace(++next_id_, c);
      return Entry(this, next_id_);
    }
  }
  // Reached only when closed_ was already set, so a connection arriving after close_all() is not
  // missed.
  c->close();
  return Entry();
}

void LiveConnections::close_all() {
  std::vector<stream::ConnectionPtr> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, weak] : held_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  // Outside the lock: a close may run the connection's own clean-up at once.
  for (auto& c : open) c->close();
}

std::size_t LiveConnections::size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace zarvex::socks5
