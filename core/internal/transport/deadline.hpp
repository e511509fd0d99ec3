// A Go-like deadline for one direction of a stream: a timer racing the operation, re-armed
// from one stored time point, so moving the deadline also reaches an operation that waits.
// Lives on the connection's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/transport/connection.hpp"

namespace zarvex::transport {

using boost::system::error_code;

class Deadline {
 public:
  explicit Deadline(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { s_->timer.cancel(); }

  void set(TimePoint t) {
    s_->at = t;
    if (s_->pending) arm(s_);
  }
  TimePoint at() const { return s_->at; }
  bool expired() const { return s_->at != TimePoint{} && Clock::now() >= s_->at; }

  // Runs op(token) under the deadline; op starts one asynchronous operation with the token,
  // whose result is the tuple R with the error code first. A deadline that fires turns the
  // abort into asio::error::timed_out.
  template <typename R = std::tuple<error_code, std::size_t>, typename Op>
  asio::awaitable<R> run(Op op) {
    auto s = s_;
    if (expired()) {
      R r{};
      std::get<0>(r) = asio::error::timed_out;
      co_return r;
    }
    s->fired = false;
    s->pending = true;
    arm(s);
    R r = co_await op(
        asio::bind_cancellation_slot(s->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    s->pending = false;
    ++s->generation;
    s->timer.cancel();
    s->signal.slot().clear();
    auto& ec = std::get<0>(r);
    if (s->fired && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    co_return r;
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    TimePoint at{};
    std::uint64_t generation = 0;
    bool pending = false;
    bool fired = false;
  };

  // The handler holds the state, so a connection may go away while its timer is queued.
  static void arm(const std::shared_ptr<State>& s) {
    s->timer.cancel();
    if (s->at == TimePoint{}) return;
    s->timer.expires_at(s->at);
    s->timer.async_wait([s, gen = ++s->generation](error_code ec) {
      if (ec || gen != s->generation || !s->pending) return;
      s->fired = true;
      s->signal.emit(asio::cancellation_type::terminal);
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace zarvex::transport
