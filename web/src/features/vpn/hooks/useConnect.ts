import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { client_commands } from "@/api/client-commands";
import type { NodeInfo } from "@/api/types";
import type { ProxyMode } from "@/features/vpn/components/ProxyModeCard";
import type { NodeChoice } from "@/features/vpn/hooks/useNodeChoice";
import type { VpnStart } from "@/features/vpn/hooks/useVpnStart";
import { config_value } from "@/features/vpn/lib/config";
import {
  connect_failure,
  connect_params,
  is_expired,
  node_event,
  node_failure,
  node_matches_address,
  remaining_traffic,
  smart_match_event,
  system_proxy_notice,
  type Translated,
} from "@/features/vpn/lib/connect";
import { fresh_fastest_address } from "@/features/vpn/lib/speed";
import { track_ui_event } from "@/lib/analytics";
import { failure_text, known_failure_key } from "@/lib/error-text";
import { TRACK_EVENTS } from "@/lib/constants";
import { LOCAL_KEYS, read_local, write_local } from "@/lib/storage";
import { log } from "@/lib/log";

async function open_homepage(): Promise<void> {
  let url = read_local(LOCAL_KEYS.homepage_url) ?? "";
  if (!url) {
    try {
      url = config_value((await client_commands.get_app_config())?.configs, "app.homepage.url");
      if (url) write_local(LOCAL_KEYS.homepage_url, url);
    } catch (reason) {
      log.error("获取首页配置失败:", reason);
    }
  }
  if (!url) return;
  try {
    await client_commands.open_url(url);
  } catch (reason) {
    log.error("打开首页失败:", reason);
  }
}

export type QuotaState = { open: boolean; kind: "traffic" | "expired" };

// While connected, how often the client is asked whether the tunnel still stands and reaches its
// node: the client notices a core that ended or hung and a node that stopped answering, and the
// card follows within a second or two.
export const STATUS_POLL_MS = 1500;

// Connect and disconnect: the quota checks, the node choice, the connect itself and what a
// failure shows.
export function useConnect(start: VpnStart, choice: NodeChoice, mode: ProxyMode) {
  const { t } = useTranslation("home");
  const [busy, setBusy] = useState(false);
  const [errorLine, setErrorLine] = useState<Translated | null>(null);
  // What the system proxy switch left for the user to do, if anything.
  const [proxyNotice, setProxyNotice] = useState<Translated | null>(null);
  const [quota, setQuota] = useState<QuotaState>({ open: false, kind: "traffic" });
  // While connected: the client's last word on whether the node answers.
  const [nodeAnswering, setNodeAnswering] = useState(true);

  const { connected, setConnected, setNodeFault } = start;
  useEffect(() => {
    if (!connected || busy) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = async () => {
      try {
        const status = await client_commands.vpn_status();
        if (stopped) return;
        if (status?.connected !== true) {
          setConnected(false);
          setNodeAnswering(true);
          setNodeFault({ key: "errors.connectionLost", blocks: false });
          return;
        }
        setNodeAnswering(status.node_answering !== false);
      } catch (reason) {
        log.error("检查VPN状态失败:", reason);
      }
      if (!stopped) timer = setTimeout(() => void check(), STATUS_POLL_MS);
    };
    timer = setTimeout(() => void check(), STATUS_POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [connected, busy, setConnected, setNodeFault]);

  const fastest_node = async (): Promise<NodeInfo | null> => {
    try {
      const address = fresh_fastest_address(await client_commands.speed_fastest(), Date.now());
      if (!address) return null;
      let list = choice.held_nodes();
      if (list.length === 0) {
        list = await client_commands.get_all_nodes_information();
        choice.hold_list(list);
      }
      return list.find((node) => node_matches_address(node, address)) ?? null;
    } catch (reason) {
      log.warn("获取最快节点失败，fallback 到后端分配", reason);
      return null;
    }
  };

  const choose_node = async (): Promise<NodeInfo> => {
    if (choice.selectedNode) return choice.selectedNode;
    // Results from before a node died must not choose it.
    const chosen = choice.fresh_smart_match(Date.now());
    if (chosen) {
      track_ui_event(
        TRACK_EVENTS.ACTION_SMART_MATCH,
        smart_match_event(choice.held_nodes(), choice.held_speed_map(), chosen, choice.smartMatchLatency),
      );
      return chosen;
    }
    return (await fastest_node()) ?? (await client_commands.get_node_information());
  };

  // True when the account may connect; otherwise the quota dialog opens, or the card says that
  // the service is out of reach (every further call would wait for it the same way).
  const quota_allows = async (): Promise<boolean> => {
    let user = start.held_user();
    if (!user) {
      try {
        user = await client_commands.get_user_info();
        start.keep_user(user);
      } catch (reason) {
        log.error("获取用户信息失败:", reason);
        if (known_failure_key(reason)) {
          setNodeFault(node_failure(String(reason), "errors.fetchNodeFailed"));
          return false;
        }
      }
    }
    if (user && is_expired(user, Date.now())) setQuota({ open: true, kind: "expired" });
    else if (user && remaining_traffic(user) <= 0) setQuota({ open: true, kind: "traffic" });
    else return true;
    return false;
  };

  const connect_node = async () => {
    try {
      setNodeFault(null);
      const node = await choose_node();
      start.setCurrentNode(node);
      const fresh = await client_commands.get_user_info();
      track_ui_event(TRACK_EVENTS.ACTION_CONNECT_NODE, node_event(node));
      const answer = await client_commands.vpn_connect(connect_params(node, fresh, mode));
      setNodeAnswering(true);
      start.setConnected(true);
      setProxyNotice(system_proxy_notice(answer?.system_proxy, "connect"));
      await open_homepage();
    } catch (reason) {
      log.error("连接失败:", reason);
      const failure = connect_failure(String(reason));
      setNodeFault(failure.node);
      setErrorLine(failure.line);
    }
  };

  const disconnect = async () => {
    const answer = await client_commands.vpn_disconnect();
    start.setConnected(false);
    setNodeAnswering(true);
    setProxyNotice(system_proxy_notice(answer?.system_proxy, "disconnect"));
  };

  // `reconnect`: a tunnel whose node stopped answering is ended and a new one made, to the node
  // picked meanwhile or by the usual choice.
  const connect = async (forceConnectWithLimit: boolean, reconnect = false) => {
    setBusy(true);
    setErrorLine(null);
    setProxyNotice(null);
    try {
      if (start.connected) {
        await disconnect();
        if (reconnect) await connect_node();
      } else if (forceConnectWithLimit || (await quota_allows())) {
        await connect_node();
      }
    } catch (reason) {
      log.error("断开连接失败:", reason);
      setErrorLine({ key: "errors.connectFailed", values: { error: failure_text(reason, (key) => t(key, { ns: "common" })) } });
    } finally {
      setBusy(false);
    }
  };

  return {
    busy,
    errorLine: errorLine ? t(errorLine.key, errorLine.values) : "",
    proxyNotice: proxyNotice ? t(proxyNotice.key, proxyNotice.values) : "",
    nodeAnswering,
    quota,
    close_quota: () => setQuota((q) => ({ ...q, open: false })),
    connect: (force: boolean) => void connect(force),
    reconnect: () => void connect(true, true),
  };
}
