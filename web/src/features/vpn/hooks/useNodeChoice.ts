import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { client_commands } from "@/api/client-commands";
import type { NodeInfo } from "@/api/types";
import { node_event, node_failure } from "@/features/vpn/lib/connect";
import {
  SPEED_FAILED,
  is_fresh,
  latency_of,
  read_speed_answer,
  smart_match,
  speed_test_request,
  type SpeedMap,
} from "@/features/vpn/lib/speed";
import { track_ui_event } from "@/lib/analytics";
import { TRACK_EVENTS } from "@/lib/constants";
import { log } from "@/lib/log";

// The node-choice state of the VPN tab: the list, latency results, the smart match and a
// hand pick. Lives as long as the tab.
export function useNodeChoice() {
  const { t } = useTranslation("home");
  const [nodes, setNodes] = useState<NodeInfo[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [loaded, setLoaded] = useState(false);
  const [speedMap, setSpeedMap] = useState<SpeedMap>({});
  const [speedingNodeIds, setSpeedingNodeIds] = useState<Set<string>>(new Set());
  const [speedLoading, setSpeedLoading] = useState(false);
  const [selectedNode, setSelectedNode] = useState<NodeInfo | null>(null);
  const [smartMatchedNode, setSmartMatchedNode] = useState<NodeInfo | null>(null);
  const [smartMatchLatency, setSmartMatchLatency] = useState<number | null>(null);
  const [isOpen, setIsOpen] = useState(false);

  // Async flows read the latest values through refs, not through stale closures.
  const latest = useRef({ nodes, speedMap, selectedNode, loaded });
  latest.current = { nodes, speedMap, selectedNode, loaded };
  // When each node's result came, by group_id.
  const tested_at = useRef<Record<string, number>>({});

  const apply_smart_match = (results: SpeedMap, over: NodeInfo[]) => {
    const best = smart_match(results, over);
    if (!best) return;
    setSmartMatchedNode(best.node);
    setSmartMatchLatency(best.latency);
  };

  const run_speed_test = async (given: NodeInfo[] | null, token: string) => {
    const tested = given ?? latest.current.nodes;
    if (tested.length === 0) return;
    const ids = tested.map((n) => n.group_id);
    const picked_by_hand = latest.current.selectedNode !== null;
    setSpeedingNodeIds((prev) => new Set([...prev, ...ids]));
    setSpeedLoading(true);
    try {
      let results: SpeedMap;
      try {
        const answer = await client_commands.speed_test_batch(speed_test_request(tested, token));
        results = read_speed_answer(answer);
      } catch (reason) {
        log.error("批量测速失败:", reason);
        const failed: SpeedMap = Object.fromEntries(ids.map((id) => [id, { error: SPEED_FAILED }]));
        const merged = { ...latest.current.speedMap, ...failed };
        latest.current.speedMap = merged;
        setSpeedMap(merged);
        return;
      }
      const per_node = tested.map((node) => {
        const result = results[node.group_id];
        const delay = latency_of(result);
        return {
          ...node_event(node),
          success: delay !== undefined,
          delay: delay ?? null,
          error: result && "error" in result ? result.error : null,
        };
      });
      if (tested.length === 1) track_ui_event(TRACK_EVENTS.ACTION_SPEED_TEST, per_node[0]);
      else {
        const success = Object.values(results).filter((r) => "latency" in r).length;
        track_ui_event(TRACK_EVENTS.ACTION_BATCH_SPEED_TEST, {
          total: tested.length,
          success,
          failed: Object.keys(results).length - success,
          nodes: per_node,
        });
      }
      const merged = { ...latest.current.speedMap, ...results };
      latest.current.speedMap = merged;
      setSpeedMap(merged);
      const now = Date.now();
      for (const id of Object.keys(results)) tested_at.current[id] = now;
      if (!picked_by_hand && tested.length > 1) {
        const list = latest.current.nodes;
        apply_smart_match(merged, tested.length === list.length ? list : tested);
      }
    } finally {
      setSpeedingNodeIds((prev) => new Set([...prev].filter((id) => !ids.includes(id))));
      setSpeedLoading(false);
    }
  };

  const load_list = async (token: string, with_test: boolean) => {
    setLoading(true);
    setError("");
    try {
      const list = await client_commands.get_all_nodes_information();
      latest.current.nodes = list;
      latest.current.loaded = true;
      setNodes(list);
      setLoaded(true);
      if (with_test) await run_speed_test(list, token);
    } catch (reason) {
      log.error("获取节点列表失败:", reason);
      setError(t(node_failure(String(reason), "errors.fetchNodeListFailed").key));
    } finally {
      setLoading(false);
    }
  };

  const open_selector = (token: string) => {
    track_ui_event(TRACK_EVENTS.PAGE_NODE);
    setIsOpen(true);
    if (!latest.current.loaded && !loading && latest.current.nodes.length === 0) void load_list(token, false);
  };

  const refresh = (token: string) => {
    track_ui_event(TRACK_EVENTS.ACTION_REFRESH_NODES);
    void load_list(token, false);
  };

  const pick = (node: NodeInfo | null) => {
    if (node) {
      setSelectedNode(node);
      latest.current.selectedNode = node;
      track_ui_event(TRACK_EVENTS.ACTION_SELECT_NODE, node_event(node));
      setSmartMatchedNode(null);
      setSmartMatchLatency(null);
    } else {
      setSelectedNode(null);
      latest.current.selectedNode = null;
      const { speedMap: held, nodes: list } = latest.current;
      if (Object.keys(held).length > 0 && list.length > 0) apply_smart_match(held, list);
    }
    setIsOpen(false);
  };

  // The connect flow's fastest path loads the list itself when none is held.
  const hold_list = (list: NodeInfo[]) => {
    latest.current.nodes = list;
    setNodes(list);
  };

  return {
    nodes,
    loading,
    error,
    speedMap,
    speedingNodeIds,
    speedLoading,
    selectedNode,
    smartMatchedNode,
    smartMatchLatency,
    isOpen,
    close: () => setIsOpen(false),
    load_list,
    run_speed_test,
    open_selector,
    refresh,
    pick,
    hold_list,
    // The smart match, only while the result behind it is recent enough to trust.
    fresh_smart_match: (now: number) =>
      smartMatchedNode && is_fresh(tested_at.current[smartMatchedNode.group_id], now) ? smartMatchedNode : null,
    held_nodes: () => latest.current.nodes,
    held_speed_map: () => latest.current.speedMap,
  };
}

export type NodeChoice = ReturnType<typeof useNodeChoice>;
