// The connections a tunnel client's exchanges hold open, so that stopping the client ends
// them all: the local applications', the tunnels and the direct targets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/pkg/stream/connection.hpp"

namespace zarvex::socks5 {

class LiveConnections {
 public:
  // Holds its connection until it goes.
  class Entry {
   public:
    Entry() = default;
    Entry(LiveConnections* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Entry(Entry&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry();

   private:
    LiveConnections* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Holds c while the entry lives; once close_all() has run, closes c at once instead.
  // The set must outlive the entry.
  [[nodiscard]] Entry add(const stream::ConnectionPtr& c);
  // Closes every connection held now and every one added later.
  void close_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<stream::Connection>> held_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace zarvex::socks5
