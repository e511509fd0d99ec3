import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { client_commands } from "@/api/client-commands";
import type { NodeInfo, UserInfo } from "@/api/types";
import type { UpdateDialogProps } from "@/features/vpn/components/UpdateDialog";
import type { NodeChoice } from "@/features/vpn/hooks/useNodeChoice";
import { announcements_of, config_value } from "@/features/vpn/lib/config";
import { device_registration, node_failure, platform_from_user_agent, type CardFailure } from "@/features/vpn/lib/connect";
import { track_ui_event } from "@/lib/analytics";
import { failure_text } from "@/lib/error-text";
import { PRODUCT_INFO, TRACK_EVENTS } from "@/lib/constants";
import { resolve_device_id } from "@/lib/device";
import { LOCAL_KEYS, SESSION_KEYS, read_local, read_session, write_local, write_session } from "@/lib/storage";
import { log } from "@/lib/log";

export type UpdateInfo = Omit<UpdateDialogProps, "onClose" | "onDownload">;

// What the VPN tab loads when it mounts: the user, the backend's node, the remote settings,
// the tunnel status, the version check and the device registration; the first mount of a
// page session also loads and tests the node list.
export function useVpnStart(choice: NodeChoice) {
  const { t } = useTranslation("home");
  const [userInfo, setUserInfo] = useState<UserInfo | null>(null);
  const [userFailure, setUserFailure] = useState("");
  const [currentNode, setCurrentNode] = useState<NodeInfo | null>(null);
  // Why the card cannot show a node, or why the last attempt failed.
  const [nodeFault, setNodeFault] = useState<CardFailure | null>(null);
  const [connected, setConnected] = useState(false);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [announcements, setAnnouncements] = useState<string[]>([]);
  const [telegramUrl, setTelegramUrl] = useState("");
  const user_ref = useRef<UserInfo | null>(null);
  const started = useRef(false);

  const keep_user = (user: UserInfo | null) => {
    user_ref.current = user;
    setUserInfo(user);
    setUserFailure("");
  };
  // Latency tests go to third-party nodes: they carry the user's node token, never the
  // session token of the backend.
  const test_token = () => user_ref.current?.token || "";

  const load_config = async () => {
    try {
      const webview = await client_commands.get_app_config("webview");
      const webview_url = config_value(webview?.configs, "app.webview.url");
      if (webview_url) write_local(LOCAL_KEYS.webview_url, webview_url);
      const all = await client_commands.get_app_config();
      const homepage = config_value(all?.configs, "app.homepage.url");
      if (homepage) write_local(LOCAL_KEYS.homepage_url, homepage);
      const notices = config_value(all?.configs, "announcement");
      if (notices) setAnnouncements(announcements_of(notices));
      const tg = config_value(all?.configs, "tg");
      if (tg) setTelegramUrl(tg);
    } catch (reason) {
      log.error("获取应用配置失败:", reason);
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
      log.error("检查版本更新失败:", reason);
    }
  };

  const register_device = async () => {
    if (!user_ref.current?.token && !read_local(LOCAL_KEYS.jwt)) return;
    try {
      await client_commands.register_device(device_registration(navigator.userAgent, resolve_device_id(), PRODUCT_INFO.VERSION));
    } catch (reason) {
      log.error("设备注册失败:", reason);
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
        log.error("获取用户信息失败:", reason);
        setUserFailure(failure_text(reason, (key) => t(key, { ns: "common" })));
      }
      try {
        setNodeFault(null);
        setCurrentNode(await client_commands.get_node_information());
      } catch (reason) {
        log.error("获取节点信息失败:", reason);
        setNodeFault(node_failure(String(reason), "errors.fetchNodeFailed"));
      }
      if (read_session(SESSION_KEYS.nodes_prefetched) === null) {
        await choice.load_list(test_token(), true);
        write_session(SESSION_KEYS.nodes_prefetched, "1");
      }
      client_commands
        .vpn_status()
        .then((status) => setConnected(status?.connected === true))
        .catch((reason) => log.error("检查VPN状态失败:", reason));
      void check_version();
      void register_device();
    })();
  }, []);

  return {
    userInfo,
    userFailure,
    held_user: () => user_ref.current,
    keep_user,
    test_token,
    currentNode,
    setCurrentNode,
    nodeError: nodeFault ? t(nodeFault.key, nodeFault.values) : "",
    nodeBlocked: nodeFault?.blocks === true,
    setNodeFault,
    connected,
    setConnected,
    update,
    close_update: () => setUpdate(null),
    announcements,
    telegramUrl,
  };
}

export type VpnStart = ReturnType<typeof useVpnStart>;
