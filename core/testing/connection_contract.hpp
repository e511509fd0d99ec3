// The contract of stream::Connection, one suite for every transport: deadlines, readiness,
// write room, close cutting a waiting operation short, half-close. A transport's test runs it
// against an echo peer of its own:
//
//   INSTANTIATE_TEST_SUITE_P(Transport, ConnectionContract,
//                            ::testing::Values(ContractTarget{"tcp", start_echo, {...}}),
//                            contract_name);
//
// Where the interface lets a transport choose, the target says what the transport documents,
// and the suite holds it to exactly that.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/pkg/stream/connection.hpp"
#include "core/testing/loopback.hpp"

namespace zarvex::testing {

// A peer that sends back every byte it receives and, where the transport carries an end of
// stream, ends its own side once it has seen ours end and echoed what came before.
class EchoPeer {
 public:
  virtual ~EchoPeer() = default;
  // A connection of its own to the peer, on the calling coroutine's executor.
  virtual boost::asio::awaitable<Result<stream::ConnectionPtr>> dial() = 0;
};

// An echo peer behind a loopback TCP server, whose handler serves the peer's side of each
// connection, dialled through a transport T made from `args`.
template <typename T>
class LoopbackEchoPeer : public EchoPeer {
 public:
  template <typename... Args>
  explicit LoopbackEchoPeer(LoopbackServer::Handler serve, Args&&... args)
      : server_(std::move(serve)), transport_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Result<stream::ConnectionPtr>> dial() override {
    co_return co_await transport_.dial(server_.address(),
                                       stream::Clock::now() + std::chrono::seconds(5));
  }

 private:
  LoopbackServer server_;
  T transport_;
};

// The choices connection.hpp leaves open, as the transport's header makes them.
struct Documented {
  // Each read and write sets its own time-out as it starts, replacing a deadline set before
  // it; false: the caller's deadline holds as the interface describes.
  bool own_timeouts = false;
  // A read cut short by its deadline ends the reading: later reads fail the same way; false:
  // the stream goes on carrying bytes.
  bool reads_end_at_timeout = false;
  // can_read_now(): false means read_now() fails and wait_readable() returns at once.
  bool readiness = true;
  // write_room() bounds what a write takes without waiting; false: it is unbounded.
  bool bounded_write_room = false;
  // close_write() sends an end of stream; false: it does nothing.
  bool half_close = false;
};

struct ContractTarget {
  std::string name;
  std::function<std::unique_ptr<EchoPeer>()> start_echo;
  Documented documented;
};

inline void PrintTo(const ContractTarget& t, std::ostream* os) { *os << t.name; }
inline std::string contract_name(const ::testing::TestParamInfo<ContractTarget>& info) {
  return info.param.name;
}

class ConnectionContract : public ::testing::TestWithParam<ContractTarget> {};

}  // namespace zarvex::testing
