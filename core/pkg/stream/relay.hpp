// Moving bytes between two connections: the relay of a whole exchange (both ways, until both
// have ended) and the pass of one body (one way, a known count or to the end of the stream).
// Between two bare sockets the bytes go through a pipe inside the kernel (splice) and never
// reach this process; otherwise through buffers leased only while bytes are in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/pkg/stream/connection.hpp"

namespace zarvex::stream {

// A count for pass(): everything up to the end of the source's stream.
inline constexpr std::uint64_t kToEnd = UINT64_MAX;

struct Passed {
  std::uint64_t moved = 0;
  // Why it stopped short: the source's end (ErrorKind::eof) before `n` bytes, or a failure.
  std::optional<Error> error;
  bool in_write = false;  // the error came from writing to the destination
};

// What a relay moved each way and how each direction ended (a clean end as ErrorKind::eof).
struct Relayed {
  Passed up;    // client to target
  Passed down;  // target to client
  bool down_ended_first = false;

  const Passed& first_ended() const { return down_ended_first ? down : up; }
};

struct RelayOptions {
  // The client's end is passed on as a shutdown of the target's sending side (a plain TCP
  // target). A target that cannot take it (a tunnel) is closed once it has sent nothing for
  // `idle_after_client_end` after the client's side ended. The target's end always reaches
  // the client.
  bool target_takes_end = true;
  Clock::duration idle_after_client_end = std::chrono::seconds(5);
  // Zero: none. Else every byte moved puts both connections' deadlines this far ahead, so the
  // relay ends once nothing has moved either way for that long.
  Clock::duration idle_limit{};
  // Set: given what moved each way and how each direction ended, once both have.
  Relayed* report = nullptr;
};

// Relays both ways until both directions have ended, each with a 32 KiB buffer while bytes are
// in flight (a large one once a stream flows). A direction's end, clean or not, is passed on
// as set out in `options`. Fails only when both directions failed: with the first failure.
asio::awaitable<Result<void>> relay(ConnectionPtr client, ConnectionPtr target,
                                    RelayOptions options);

// Moves `n` bytes from `from` to `to` (kToEnd: until the source ends, which is then no error),
// never reading past them. `idle`, when set, works as RelayOptions::idle_limit.
asio::awaitable<Passed> pass(Connection& from, Connection& to, std::uint64_t n,
                             Clock::duration idle = {});

}  // namespace zarvex::stream
