// Test helper: a UDP forwarder between one client and a target that drops a deterministic
// share of the datagrams in each direction. Runs on a thread of its own, and moves datagrams
// in batches (recvmmsg in, one send per run out), so that at a bulk transfer's rate the
// forwarder, not the ends, is never what sets the pace.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/transport/datagram.hpp"

namespace zarvex::testing {

namespace asio = boost::asio;
namespace datagram = transport::datagram;
using udp = asio::ip::udp;

class LossyForwarder {
 public:
  // drop(direction, n): whether the n-th datagram (from 0) of a direction is dropped;
  // direction 0 is client to target.
  using DropRule = std::function<bool(int direction, std::uint64_t n)>;

  LossyForwarder(udp::endpoint target, DropRule drop)
      : target_(target),
        drop_(std::move(drop)),
        front_(io_, udp::endpoint(target.address(), 0)),
        back_(io_, udp::endpoint(target.address(), 0)) {
    // Room for a whole window in flight, so the only losses are the ones the rule makes.
    for (auto* s : {&front_, &back_}) {
      boost::system::error_code ec;
      s->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
      s->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    }
    asio::co_spawn(io_, to_target(), asio::detached);
    asio::co_spawn(io_, to_client(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LossyForwarder() {
    io_.stop();
    thread_.join();
  }

  // Where the client sends.
  udp::endpoint endpoint() const { return front_.local_endpoint(); }
  // What the target sees as the client.
  udp::endpoint back_endpoint() const { return back_.local_endpoint(); }
  std::uint64_t dropped(int direction) const { return dropped_[direction]; }
  std::uint64_t passed(int direction) const { return passed_[direction]; }

  // Drops every datagram whose number in its direction falls on one of `of`-cycle slots.
  static DropRule every(std::uint64_t cycle, std::vector<std::uint64_t> slots) {
    return [cycle, slots](int, std::uint64_t n) {
      for (auto s : slots)
        if (n % cycle == s) return true;
      return false;
    };
  }

 private:
  asio::awaitable<void> to_target() { return forward(0, front_, back_); }
  asio::awaitable<void> to_client() { return forward(1, back_, front_); }

  // Each wake-up takes what has arrived, drops by the rule, and sends the rest on in order.
  asio::awaitable<void> forward(int dir, udp::socket& in, udp::socket& out) {
    std::vector<std::uint8_t> buffer(datagram::kBatchBuffer);
    for (;;) {
      auto [ec] = co_await in.async_wait(udp::socket::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      for (bool drained = false; !drained;) {
        // Both directions run on the one thread: the client seen last is where answers go.
        const udp::endpoint to = dir == 0 ? target_ : client_.value_or(udp::endpoint());
        datagram::Batch batch(out.native_handle(), buffer, to.data(),
                              static_cast<socklen_t>(to.size()));
        auto r = datagram::receive(
            in.native_handle(), datagram::kReceiveBatch,
            [&](std::span<const std::uint8_t> d, const sockaddr_storage& from) {
              if (dir == 0) {
                udp::endpoint ep;
                std::memcpy(ep.data(), &from, ep.capacity());
                ep.resize(from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
                client_ = ep;
              }
              if (to.port() == 0) return true;  // no client yet to answer
              if (drop_(dir, count_[dir]++)) {
                ++dropped_[dir];
              } else {
                ++passed_[dir];
                if (!batch.add(d)) send_rest(out, to, batch);
              }
              return true;
            });
        if (!batch.send()) send_rest(out, to, batch);
        drained = r.drained || r.error != 0;
      }
    }
  }

  // A full socket here would be a loss the rule did not make: wait until it takes the rest.
  static void send_rest(udp::socket& out, const udp::endpoint& to, datagram::Batch& batch) {
    for (auto rest = batch.unsent(); !rest.empty();) {
      pollfd p{out.native_handle(), POLLOUT, 0};
      ::poll(&p, 1, 10);
      std::size_t left = datagram::send_segmented(out.native_handle(), to.data(),
                                                  static_cast<socklen_t>(to.size()), rest,
                                                  batch.unsent_segment());
      rest = rest.last(left);
    }
  }

  asio::io_context io_;
  udp::endpoint target_;
  DropRule drop_;
  udp::socket front_, back_;
  std::optional<udp::endpoint> client_;
  std::uint64_t count_[2] = {0, 0};
  std::atomic<std::uint64_t> dropped_[2] = {0, 0}, passed_[2] = {0, 0};
  std::thread thread_;
};

}  // namespace zarvex::testing
