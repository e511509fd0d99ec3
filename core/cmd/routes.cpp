#include "core/cmd/routes.hpp"

namespace zarvex::routes {

void add_client_routes(std::vector<api::Route>&, std::shared_ptr<State>) {}
void add_speed_routes(std::vector<api::Route>&, std::shared_ptr<State>) {}

boost::asio::awaitable<void> shutdown(std::shared_ptr<State>) { co_return; }

}  // namespace zarvex::routes
