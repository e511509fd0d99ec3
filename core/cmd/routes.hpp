// The control API's routes beyond health: the tunnel client's and the speed tests'.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cmd/api/http_server.hpp"
#include "core/internal/client/client.hpp"
#include "core/internal/config/config.hpp"
#include "core/internal/speedy/manager.hpp"
#include "core/pkg/async/async_mutex.hpp"
#include "core/pkg/async/io_pool.hpp"

namespace zarvex::routes {

// What the routes share for the whole process.
struct State {
  State(boost::asio::any_io_executor ex, std::shared_ptr<async::IoPool> io_pool)
      : ex(ex), io_pool(std::move(io_pool)), client_mu(ex) {}
  boost::asio::any_io_executor ex;
  // The I/O threads every tunnel client's connections run on.
  std::shared_ptr<async::IoPool> io_pool;
  // Over the two fields below; held by start, stop and restart for their whole run.
  async::AsyncMutex client_mu;
  std::shared_ptr<client::Client> current_client;
  std::shared_ptr<const config::Config> current_config;
  // The one speed-test manager, for the whole process; made with the speed routes.
  std::shared_ptr<speedy::Manager> speed_manager;
};

void add_client_routes(std::vector<api::Route>& table, std::shared_ptr<State> state);
void add_speed_routes(std::vector<api::Route>& table, std::shared_ptr<State> state);

// On a signal: stops a running tunnel client and the speed-test manager.
boost::asio::awaitable<void> shutdown(std::shared_ptr<State> state);

}  // namespace zarvex::routes
