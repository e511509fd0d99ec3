import { useState } from "react";
import { client_commands } from "@/api/client-commands";
import { TelegramCard } from "@/components/TelegramCard";
import { AnnouncementBanner } from "@/features/vpn/components/AnnouncementBanner";
import { ConnectionCard } from "@/features/vpn/components/ConnectionCard";
import { NodeSelector } from "@/features/vpn/components/NodeSelector";
import { ProxyModeCard, type ProxyMode } from "@/features/vpn/components/ProxyModeCard";
import { QuotaDialog } from "@/features/vpn/components/QuotaDialog";
import { TrafficCard } from "@/features/vpn/components/TrafficCard";
import { UpdateDialog } from "@/features/vpn/components/UpdateDialog";
import { useConnect } from "@/features/vpn/hooks/useConnect";
import { useNodeChoice } from "@/features/vpn/hooks/useNodeChoice";
import { useVpnStart } from "@/features/vpn/hooks/useVpnStart";
import { track_ui_event } from "@/lib/analytics";
import { PACKAGE_TYPE, TRACK_EVENTS } from "@/lib/constants";
import { format_traffic } from "@/lib/format";
import { log } from "@/lib/log";

export function VpnTab({ onNavigateToPackages }: { onNavigateToPackages: () => void }) {
  const choice = useNodeChoice();
  const start = useVpnStart(choice);
  const [mode, setMode] = useState<ProxyMode>("smart1");
  const link = useConnect(start, choice, mode);
  const { userInfo, update, connected } = start;

  const purchase = () => {
    track_ui_event(TRACK_EVENTS.ACTION_PURCHASE);
    onNavigateToPackages();
  };

  const package_type = userInfo?.package_type || PACKAGE_TYPE.TRAFFIC;

  return (
    <div className="mx-auto flex w-full max-w-sm flex-col gap-4 pb-4">
      <AnnouncementBanner announcements={start.announcements} />
      <TrafficCard userInfo={userInfo} formatTraffic={format_traffic} failure={start.userFailure} />
      <ConnectionCard
        isConnected={connected}
        loading={link.busy}
        nodeError={start.nodeError}
        blocked={start.nodeBlocked}
        nodeNotAnswering={!link.nodeAnswering}
        errorLine={link.errorLine}
        onReconnect={link.reconnect}
        currentNode={start.currentNode}
        selectedNode={choice.selectedNode}
        smartMatchedNode={choice.smartMatchedNode}
        smartMatchLatency={choice.smartMatchLatency}
        onConnect={() => link.connect(false)}
        onSelectNode={() => choice.open_selector(start.test_token())}
        onPurchase={purchase}
      />
      <ProxyModeCard mode={mode} disabled={connected} onChange={setMode} />
      {start.telegramUrl && <TelegramCard telegramUrl={start.telegramUrl} />}
      {link.proxyNotice && (
        <p role="status" className="rounded-xl px-3 py-2 text-sm" style={{ color: "#B7791F", background: "#FFD93D1A", border: "2px solid #FFD93D80" }}>
          {link.proxyNotice}
        </p>
      )}
      {update && (
        <UpdateDialog
          {...update}
          onClose={update.forceUpdate ? undefined : start.close_update}
          onDownload={() => {
            if (!update.downloadUrl) return;
            client_commands.open_url(update.downloadUrl).catch((reason) => log.error("打开下载链接失败:", reason));
          }}
        />
      )}
      <QuotaDialog
        isOpen={link.quota.open}
        packageType={package_type}
        exhaustedType={link.quota.kind}
        onClose={link.close_quota}
        onPurchase={purchase}
        onContinueWithLimit={package_type === PACKAGE_TYPE.MONTHLY ? () => link.connect(true) : undefined}
      />
      <NodeSelector
        isOpen={choice.isOpen}
        onClose={choice.close}
        availableNodes={choice.nodes}
        selectedNode={choice.selectedNode}
        currentNode={start.currentNode}
        isConnected={connected}
        loading={choice.loading}
        error={choice.error}
        onSelectNode={(node) => {
          // A new choice is a new attempt: a failed connect no longer blocks the button.
          start.setNodeFault(null);
          choice.pick(node);
        }}
        onRefresh={() => choice.refresh(start.test_token())}
        speedMap={choice.speedMap}
        speedLoading={choice.speedLoading}
        speedingNodeIds={choice.speedingNodeIds}
        onRunSpeedTestAll={(nodes) => void choice.run_speed_test(nodes, start.test_token())}
      />
    </div>
  );
}
