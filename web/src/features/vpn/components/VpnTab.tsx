import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { client_commands } from "@/api/client-commands";
import type { NodeInfo, UserInfo } from "@/api/types";
import { AnnouncementBanner } from "@/features/vpn/components/AnnouncementBanner";
import { ConnectionCard } from "@/features/vpn/components/ConnectionCard";
import { NodeSelector } from "@/features/vpn/components/NodeSelector";
import { ProxyModeCard, type ProxyMode } from "@/features/vpn/components/ProxyModeCard";
import { QuotaDialog } from "@/features/vpn/components/QuotaDialog";
import { TelegramCard } from "@/components/TelegramCard";
import { TrafficCard } from "@/features/vpn/components/TrafficCard";
import { UpdateDialog, type UpdateDialogProps } from "@/features/vpn/components/UpdateDialog";
import { useNodeChoice } from "@/features/vpn/hooks/useNodeChoice";
import {
  connect_params,
  device_registration,
  is_expired,
  node_error_key,
  node_matches_address,
  platform_from_user_agent,
  remaining_traffic,
} from "@/features/vpn/lib/connect";
import { latency_of } from "@/features/vpn/lib/speed";
import { track_ui_event } from "@/lib/analytics";
import { PACKAGE_TYPE, PRODUCT_INFO, TRACK_EVENTS } from "@/lib/constants";
import { resolve_device_id } from "@/lib/device";
import { format_traffic } from "@/lib/format";
import { LOCAL_KEYS, SESSION_KEYS, read_local, read_session, write_local, write_session } from "@/lib/storage";

type UpdateInfo = Omit<UpdateDialogProps, "onClose" | "onDownload">;

function first_value(configs: { config_key: string; config_value: string }[] | undefined, key: string): string {
  return configs?.find((c) => c.config_key === key)?.config_value ?? "";
}

async function open_homepage(): Promise<void> {
  let url = read_local(LOCAL_KEYS.homepage_url) ?? "";
  if (!url) {
    try {
      const answer = await client_commands.get_app_config();
      url = first_value(answer?.configs, "app.homepage.url");
      if (url) write_local(LOCAL_KEYS.homepage_url, url);
    } catch (reason) {
      console.error("获取首页配置失败:", reason);
    }
  }
  if (!url) return;
  try {
    await client_commands.open_url(url);
  } catch (reason) {
    console.error("打开首页失败:", reason);
  }
}

export function VpnTab({ onNavigateToPackages }: { onNavigateToPackages: () => void }) {
  const { t } = useTranslation("home");
  const choice = useNodeChoice();
  const [userInfo, setUserInfo] = useState<UserInfo | null>(null);
  const [currentNode, setCurrentNode] = useState<NodeInfo | null>(null);
  const [nodeError, setNodeError] = useState("");
  const [connected, setConnected] = useState(false);
  const [mode, setMode] = useState<ProxyMode>("smart1");
  const [busy, setBusy] = useState(false);
  const [errorLine, setErrorLine] = useState("");
  const [quota, setQuota] = useState<{ open: boolean; kind: "traffic" | "expired" }>({ open: false, kind: "traffic" });
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [announcements, setAnnouncements] = useState<string[]>([]);
  const [telegramUrl, setTelegramUrl] = useState("");
  const user_ref = useRef<UserInfo | null>(null);
  const started = useRef(false);

  const keep_user = (user: UserInfo | null) => {
    user_ref.current = user;
    setUserInfo(user);
  };
  const test_token = () => user_ref.current?.token || read_local(LOCAL_KEYS.jwt) || "";

  const load_config = async () => {
    try {
      const webview = await client_commands.get_app_config("webview");
      const webview_url = first_value(webview?.configs, "app.webview.url");
      if (webview_url) write_local(LOCAL_KEYS.webview_url, webview_url);
      const all = await client_commands.get_app_config();
      const homepage = first_value(all?.configs, "app.homepage.url");
      if (homepage) write_local(LOCAL_KEYS.homepage_url, homepage);
      const notices = first_value(all?.configs, "announcement");
      if (notices) setAnnouncements(notices.split(",").map((s) => s.trim()).filter(Boolean));
      const tg = first_value(all?.configs, "tg");
      if (tg) setTelegramUrl(tg);
    } catch (reason) {
      console.error("获取应用配置失败:", reason);
    }
  };

  const check_version = async () => {
    try {
      const info = await client_commands.check_version({
        platform: platform_from_user_agent(navigator.userAgent),
        current_version: PRODUCT_INFO.VERSION,
      });
      if (info?.needs_update || info?.force_update) {
        setUpdate({
          forceUpdate: info.force_update === true,
          updateMessage: info.update_message ?? "",
          downloadUrl: info.download_url ?? "",
          releaseNotes: info.release_notes ?? "",
          latestVersion: info.latest_version ?? "",
        });
      }
    } catch (reason) {
      console.error("检查版本更新失败:", reason);
    }
  };

  const register_device = async () => {
    if (!user_ref.current?.token && !read_local(LOCAL_KEYS.jwt)) return;
    try {
      await client_commands.register_device(
        device_registration(navigator.userAgent, resolve_device_id(), PRODUCT_INFO.VERSION),
      );
    } catch (reason) {
      console.error("设备注册失败:", reason);
    }
  };

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    track_ui_event(TRACK_EVENTS.PAGE_HOME);
    void load_config();
    void (async () => {
      try {
        keep_user(await client_commands.get_user_info());
      } catch (reason) {
        console.error("获取用户信息失败:", reason);
      }
      try {
        setNodeError("");
        setCurrentNode(await client_commands.get_node_information());
      } catch (reason) {
        setNodeError(t(node_error_key(String(reason)) ?? "errors.fetchNodeFailed"));
      }
      if (read_session(SESSION_KEYS.nodes_prefetched) === null) {
        await choice.load_list(test_token(), true);
        write_session(SESSION_KEYS.nodes_prefetched, "1");
      }
      client_commands
        .vpn_status()
        .then((status) => setConnected(status?.connected === true))
        .catch((reason) => console.error("检查VPN状态失败:", reason));
      void check_version();
      void register_device();
    })();
  }, []);

  const fastest_node = async (): Promise<NodeInfo | null> => {
    try {
      const answer = await client_commands.speed_fastest();
      const address = answer?.data?.result?.server_addr;
      if (!address) return null;
      let list = choice.held_nodes();
      if (list.length === 0) {
        list = await client_commands.get_all_nodes_information();
        choice.hold_list(list);
      }
      return list.find((node) => node_matches_address(node, address)) ?? null;
    } catch (reason) {
      console.warn("获取最快节点失败，fallback 到后端分配", reason);
      return null;
    }
  };

  const choose_node = async (): Promise<NodeInfo> => {
    if (choice.selectedNode) return choice.selectedNode;
    if (choice.smartMatchedNode) {
      const list = choice.held_nodes();
      const results = choice.held_speed_map();
      const success = list.filter((n) => latency_of(results[n.group_id]) !== undefined).length;
      const chosen = choice.smartMatchedNode;
      track_ui_event(TRACK_EVENTS.ACTION_SMART_MATCH, {
        total: list.length,
        success,
        failed: list.length - success,
        nodes: list.map((n) => ({
          group_id: n.group_id,
          group_name: n.group_name,
          area: n.area,
          protocol: n.agent_protocol,
          success: latency_of(results[n.group_id]) !== undefined,
          delay: latency_of(results[n.group_id]) ?? null,
        })),
        selected: {
          group_id: chosen.group_id,
          group_name: chosen.group_name,
          area: chosen.area,
          protocol: chosen.agent_protocol,
          delay: choice.smartMatchLatency,
        },
      });
      return chosen;
    }
    return (await fastest_node()) ?? (await client_commands.get_node_information());
  };

  const connect = async (forceConnectWithLimit: boolean) => {
    setBusy(true);
    setErrorLine("");
    try {
      if (connected) {
        await client_commands.vpn_disconnect();
        setConnected(false);
        return;
      }
      if (!forceConnectWithLimit) {
        let user = user_ref.current;
        if (!user) {
          try {
            user = await client_commands.get_user_info();
            keep_user(user);
          } catch (reason) {
            console.error("获取用户信息失败:", reason);
          }
        }
        if (user && is_expired(user, Date.now())) return setQuota({ open: true, kind: "expired" });
        if (user && remaining_traffic(user) <= 0) return setQuota({ open: true, kind: "traffic" });
      }
      try {
        setNodeError("");
        const node = await choose_node();
        setCurrentNode(node);
        const fresh = await client_commands.get_user_info();
        track_ui_event(TRACK_EVENTS.ACTION_CONNECT_NODE, {
          group_id: node.group_id,
          group_name: node.group_name,
          area: node.area,
          protocol: node.agent_protocol,
        });
        await client_commands.vpn_connect(connect_params(node, fresh, mode));
        setConnected(true);
        await open_homepage();
      } catch (reason) {
        const text = String(reason);
        const key = node_error_key(text);
        if (key) {
          setNodeError(t(key));
          setErrorLine(t(key));
        } else {
          setNodeError(t("errors.fetchNodeFailed"));
          setErrorLine(t("errors.connectFailed", { error: text }));
        }
      }
    } catch (reason) {
      setErrorLine(t("errors.connectFailed", { error: String(reason) }));
    } finally {
      setBusy(false);
    }
  };

  const purchase = () => {
    track_ui_event(TRACK_EVENTS.ACTION_PURCHASE);
    onNavigateToPackages();
  };

  const package_type = userInfo?.package_type || PACKAGE_TYPE.TRAFFIC;

  return (
    <div className="mx-auto flex w-full max-w-sm flex-col gap-4 pb-4">
      <AnnouncementBanner announcements={announcements} />
      <TrafficCard userInfo={userInfo} formatTraffic={format_traffic} />
      <ConnectionCard
        isConnected={connected}
        loading={busy}
        nodeError={nodeError}
        currentNode={currentNode}
        selectedNode={choice.selectedNode}
        smartMatchedNode={choice.smartMatchedNode}
        smartMatchLatency={choice.smartMatchLatency}
        onConnect={() => void connect(false)}
        onSelectNode={() => choice.open_selector(test_token())}
        onPurchase={purchase}
      />
      <ProxyModeCard mode={mode} disabled={connected} onChange={setMode} />
      {telegramUrl && <TelegramCard telegramUrl={telegramUrl} />}
      {errorLine && (
        <p
          role="alert"
          className="rounded-xl px-3 py-2 text-sm"
          style={{ color: "#FF6B6B", background: "#FF6B6B1A", border: "2px solid #FF6B6B4D" }}
        >
          {errorLine}
        </p>
      )}
      {update && (
        <UpdateDialog
          {...update}
          onClose={update.forceUpdate ? undefined : () => setUpdate(null)}
          onDownload={() => {
            if (!update.downloadUrl) return;
            client_commands.open_url(update.downloadUrl).catch((reason) => console.error("打开下载链接失败:", reason));
          }}
        />
      )}
      <QuotaDialog
        isOpen={quota.open}
        packageType={package_type}
        exhaustedType={quota.kind}
        onClose={() => setQuota((q) => ({ ...q, open: false }))}
        onPurchase={purchase}
        onContinueWithLimit={package_type === PACKAGE_TYPE.MONTHLY ? () => void connect(true) : undefined}
      />
      <NodeSelector
        isOpen={choice.isOpen}
        onClose={choice.close}
        availableNodes={choice.nodes}
        selectedNode={choice.selectedNode}
        currentNode={currentNode}
        isConnected={connected}
        loading={choice.loading}
        error={choice.error}
        onSelectNode={choice.pick}
        onRefresh={() => choice.refresh(test_token())}
        speedMap={choice.speedMap}
        speedLoading={choice.speedLoading}
        speedingNodeIds={choice.speedingNodeIds}
        onRunSpeedTestAll={(nodes) => void choice.run_speed_test(nodes, test_token())}
      />
    </div>
  );
}
