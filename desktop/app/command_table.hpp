// The client's command table: one row per command the page may call, each naming its body in
// commands/ and the readers of its arguments.
#pragma once

#include <vector>

#include "desktop/app/dispatcher.hpp"

namespace quorvane::app {

std::vector<CommandRow> command_table();

}  // namespace quorvane::app
