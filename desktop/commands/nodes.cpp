/*
 * Asks the backend over JSON-RPC for one node or the whole list and turns the typed records back
 * into JSON. Both requests run inside with_backend, which hands them the client, and any error
 * from there gets a Chinese prefix naming the command that failed.
 */
#include "desktop/commands/nodes.hpp"

#include "desktop/commands/frame.hpp"

namespace quorvane::commands {
Json nodes_to_json(const std::vector<records::NodeInfoResponse>& nodes) {
  return records::list_to_value(nodes);
}

Result<Json> get_node_information(const std::optional<std::string>& area,
                                  const std::optional<std::string>& jwt_token) {
  return prefixed("获取节点信息失败: ", with_backend([&](JsonRpcClient& client) {
                    // Without a token the client is left as it is: here none means "no change",
                    // while set_jwt_token passes none on to set_token.
                    if (jwt_token) backend::set_token(client, *jwt_token);
                    return call_for_record<records::NodeInfoResponse>(
                        client, "tolvanet.get_node_info", optional_text_params("area", area), "node info");
                  }));
}

Result<Json> get_all_nodes_information(const std::optional<std::string>& area,
                                       const std::optional<std::string>& jwt_token) {
  // The lambda names its return type because it returns both fail(...) and a plain Json.
  return prefixed("获取所有节点信息失败: ", with_backend([&](JsonRpcClient& client) -> Result<Json> {
                    if (jwt_token) backend::set_token(client, *jwt_token);
                    auto result = call(client, "tolvanet.get_nodes_info", optional_text_params("area", area));
                    if (!result) return fail(std::move(result).error());
                    // A reply such as [] or {} ends here, so the lookup below always finds its
                    // key.
                    if (!result->is_object() || !result->contains("nodes"))
                      return fail("Missing 'nodes' field in response");
                    auto nodes = records::read_node_info_list((*result)["nodes"]);
                    if (!nodes) return fail("Failed to parse nodes info response: " + nodes.error());
                    return nodes_to_json(*nodes);
                  }));
}

}  // namespace quorvane::commands
