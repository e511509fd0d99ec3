/*
 * Measures stream bytes since a moving mark to choose between reactor and timer; the session
 * reports back through started(), schedule() and stopped().
 */
#include "core/internal/transport/quic/socket_poller.hpp"

namespace zarvex::transport::quic {

SocketPoller::Next SocketPoller::after_drained(Timestamp now, std::uint64_t received, bool may_poll,
                                               bool watching) {
  const bool streaming = may_poll && received - mark_ >= (polled_ ? kStay : kEnter);
  // Short reads inside one pause leave the mark alone, so their bytes add up.
  if (polled_ || now >= after(mark_at_, kPause) || streaming) {
    mark_ = received;
    mark_at_ = now;
  }
  if (polled_ && !streaming) return Next::stop_polling;
  if (streaming && !watching) return polled_ ? Next::poll_again : Next::start_polling;
  return Next::watch;
}

}  // namespace zarvex::transport::quic
