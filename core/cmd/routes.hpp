// The control API's routes beyond health: the tunnel client's and the speed tests'.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cmd/api/http_server.hpp"

namespace zarvex::routes {

// What the routes share for the whole process.
struct State {
  explicit State(boost::asio::any_io_executor ex) : ex(std::move(ex)) {}
  boost::asio::any_io_executor ex;
};

void add_client_routes(std::vector<api::Route>& table, std::shared_ptr<State> state);
void add_speed_routes(std::vector<api::Route>& table, std::shared_ptr<State> state);

// On a signal: stops a running tunnel client and the speed-test manager.
boost::asio::awaitable<void> shutdown(std::shared_ptr<State> state);

}  // namespace zarvex::routes
