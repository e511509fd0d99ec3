// A Go-like deadline for one direction of a stream: an operation still waiting at the
// deadline is cut short with a time-out, and moving the deadline also reaches an operation
// that waits. Lives on the connection's executor.
//
// Cheap when deadlines move forward with every operation, as the transports' do: the timer
// is armed once and left sleeping; when it wakes early (the deadline moved on, or nothing
// waits) it checks the stored time point and sleeps again, so an active connection does not
// re-arm a kernel timer per read or write. Only a deadline brought earlier than the timer's
// wake-up re-arms it.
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

#include "core/pkg/stream/connection.hpp"

namespace zarvex::stream {

using boost::system::error_code;

class Deadline {
 public:
  explicit Deadline(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    if (s_->armed) s_->timer.cancel();
  }

  void set(TimePoint t) {
    s_->at = t;
    if (s_->pending) wake_by(s_, t);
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
    TimePoint at{};        // the deadline; zero: none
    TimePoint wake{};      // when the armed timer wakes
    std::uint64_t generation = 0;  // of the timer's current wait
    bool armed = false;
    bool pending = false;  // an operation runs under the deadline
    bool fired = false;    // the deadline cut the pending operation short
  };

  static void begin(const std::shared_ptr<State>& s) {
    s->fired = false;
    s->pending = true;
    wake_by(s, s->at);
  }
  // The timer stays armed: the next operation most likely needs it again.
  static void finish(const std::shared_ptr<State>& s, error_code& ec) {
    s->pending = false;
    s->signal.slot().clear();
    if (s->fired && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  }

  // Makes sure the timer wakes no later than t.
  static void wake_by(const std::shared_ptr<State>& s, TimePoint t) {
    if (t == TimePoint{} || (s->armed && s->wake <= t)) return;
    arm(s, t);
  }

  // The handler holds the state, so a connection may go away while its timer is queued.
  static void arm(const std::shared_ptr<State>& s, TimePoint t) {
    s->armed = true;
    s->wake = t;
    s->timer.expires_at(t);  // a wait already queued ends as aborted, with an old generation
    s->timer.async_wait([s, gen = ++s->generation](error_code ec) {
      if (gen != s->generation) return;
      s->armed = false;
      if (ec || !s->pending || s->at == TimePoint{}) return;
      if (Clock::now() < s->at) {  // moved on since: sleep until the new deadline
        arm(s, s->at);
        return;
      }
      s->fired = true;
      s->signal.emit(asio::cancellation_type::terminal);
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace zarvex::stream
