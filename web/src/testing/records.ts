import type { NodeInfo, UserInfo } from "@/api/types";

export function make_node(id: string, extra: Partial<NodeInfo> = {}): NodeInfo {
  return {
    group_id: id,
    group_name: `Node ${id}`,
    domain: `${id}.example`,
    port: 443,
    agent_protocol: "tcp",
    area: "HK",
    score: 4.56,
    tags: [],
    extra: null,
    ...extra,
  };
}

export function make_user(extra: Partial<UserInfo> = {}): UserInfo {
  return {
    id: "1",
    email: null,
    token: "tunnel-token",
    total_traffic: 10 * 1073741824,
    used_traffic: 1073741824,
    remaining_traffic: 9 * 1073741824,
    speed_limit: 0,
    package_type: 1,
    expire_at: null,
    ...extra,
  };
}
