// The speed-test manager: the nodes it was given, the latest result per node, single and
// batch tests through throw-away tunnel clients, and the fastest node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/internal/client/client.hpp"
#include "core/internal/speedy/mem_limiter.hpp"
#include "core/internal/speedy/records.hpp"
#include "core/pkg/async/runtime.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::speedy {

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // (timeout seconds, test URL, proxy URL) to delay in ms.
  using Measure = std::function<boost::asio::awaitable<Result<std::int64_t>>(
      std::int64_t, std::string, std::string)>;

  struct Options {
    client::Client::Options client;  // of every throw-away tunnel client
    Measure measure;                 // default: client::measure_delay
    std::chrono::milliseconds settle{500};      // after a throw-away client starts
    std::chrono::milliseconds after_stop{100};  // after it stops, before the result is stored
    MemLimiter::Options memory;
    // Tests that run at once, batches, single tests and pings together; the others wait their
    // turn in the order they came.
    std::size_t max_tests_at_once = async::kBackgroundJobs;
  };

  // NewManager: the nodes of a JSON list of SpeedyServer by id, or null when the text does
  // not read as one.
  // Throw-away clients and batch tasks run on `ex` (not a strand: they run side by side).
  static std::shared_ptr<Manager> create(boost::asio::any_io_executor ex,
                                         std::string_view servers_json, Options options);
  static std::shared_ptr<Manager> create(boost::asio::any_io_executor ex,
                                         std::string_view servers_json);

  // Replaces any node stored under id.
  void add_server_config(const std::string& id, SpeedyServer s);
  std::optional<SpeedyServer> get_server_config(const std::string& id) const;

  // Tests the stored node through a throw-away tunnel client; a failed measurement is a
  // result with success false. Errors only for an unknown id. Stores the result, except
  // when the client could not start.
  boost::asio::awaitable<Result<SpeedyResult>> test_server_speed(std::string id,
                                                                 std::int64_t timeout_seconds,
                                                                 std::string test_url);
  // Every id, at most max_tests_at_once at a time; an id listed twice is tested twice and
  // keeps the result put last.
  boost::asio::awaitable<std::map<std::string, SpeedyResult>> batch_test_server_speed(
      std::vector<std::string> ids, std::int64_t timeout_seconds, std::string test_url);

  // One measurement through a tunnel client that runs already (the ping route), in a slot
  // like a test's: tests and pings together never hold more than max_tests_at_once.
  boost::asio::awaitable<Result<std::int64_t>> ping(std::int64_t timeout_seconds,
                                                    std::string test_url,
                                                    std::string proxy_url);

  std::map<std::string, SpeedyResult> get_all_speed_results() const;
  // The successful stored result with the smallest delay, with its id.
  std::optional<std::pair<std::string, SpeedyResult>> get_fastest_server() const;

  // At process exit: ends a running memory watch; later batches run without one.
  void stop();

  const MemLimiter& memory() const { return mem_; }

 private:
  class Slots;
  Manager(boost::asio::any_io_executor ex, Options options);

  boost::asio::any_io_executor ex_;
  Options options_;
  std::shared_ptr<Slots> slots_;  // one per test running now
  mutable std::shared_mutex mu_;  // over the two maps
  std::map<std::string, SpeedyServer> server_configs_;
  std::map<std::string, SpeedyResult> speed_results_;
  MemLimiter mem_;
};

}  // namespace zarvex::speedy
