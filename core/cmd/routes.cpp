#include "core/cmd/routes.hpp"

namespace zarvex::routes {

void add_speed_routes(std::vector<api::Route>&, std::shared_ptr<State>) {}

}  // namespace zarvex::routes
