// The node commands: the one node the backend assigns, and its whole node list. A given token
// is stored before the call; it never goes out as a parameter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/records/records.hpp"

namespace quorvane::commands {

records::Result<records::Json> get_node_information(const std::optional<std::string>& area,
                                                    const std::optional<std::string>& jwt_token);
records::Result<records::Json> get_all_nodes_information(
    const std::optional<std::string>& area, const std::optional<std::string>& jwt_token);

// One node object per record, in list order, with all nine keys ("extra" null when none).
records::Json nodes_to_json(const std::vector<records::NodeInfoResponse>& nodes);

}  // namespace quorvane::commands
