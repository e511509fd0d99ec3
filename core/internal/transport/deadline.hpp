// A Go-like deadline for one direction of a stream: a timer racing the operation, re-armed
// from one stored time point, so moving the deadline also reaches an operation that waits.
// Lives on the connection's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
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
    begin(s);
    R r = co_await op(
        asio::bind_cancellation_slot(s->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    finish(s, std::get<0>(r));
    co_return r;
  }

  // The callback form of run(), for stream layers whose callers pass any completion handler
  // (Beast's composed operations): op(handler) starts one operation completing with
  // (error_code, size_t). The handler runs on its own associated executor.
  template <typename Op, typename Handler>
  void start(Op op, Handler handler) {
    auto s = s_;
    auto ex = asio::get_associated_executor(handler, s->timer.get_executor());
    if (expired()) {
      asio::post(ex, [h = std::move(handler)]() mutable {
        std::move(h)(error_code(asio::error::timed_out), std::size_t{0});
      });
      return;
    }
    begin(s);
    op(asio::bind_cancellation_slot(
        s->signal.slot(),
        asio::bind_executor(ex, [s, h = std::move(handler)](error_code ec, std::size_t n) mutable {
          finish(s, ec);
          std::move(h)(ec, n);
        })));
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

  static void begin(const std::shared_ptr<State>& s) {
    s->fired = false;
    s->pending = true;
    arm(s);
  }
  static void finish(const std::shared_ptr<State>& s, error_code& ec) {
    s->pending = false;
    ++s->generation;
    s->timer.cancel();
    s->signal.slot().clear();
    if (s->fired && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  }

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
