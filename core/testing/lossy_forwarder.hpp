// Test helper: a UDP forwarder between one client and a target that drops a deterministic
// share of the datagrams in each direction. Runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::testing {

namespace asio = boost::asio;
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
  asio::awaitable<void> to_target() {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from,
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      client_ = from;
      pass(0, back_, target_, buf.data(), n);
    }
  }
  asio::awaitable<void> to_client() {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await back_.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (client_) pass(1, front_, *client_, buf.data(), n);
    }
  }
  void pass(int dir, udp::socket& via, const udp::endpoint& to, const std::uint8_t* d,
            std::size_t n) {
    if (drop_(dir, count_[dir]++)) {
      ++dropped_[dir];
      return;
    }
    ++passed_[dir];
    boost::system::error_code ec;
    via.send_to(asio::buffer(d, n), to, 0, ec);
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
