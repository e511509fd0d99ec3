import { ShoppingCart, Wifi, WifiOff } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { NodeInfo } from "@/api/types";
import { Badge } from "@/components/Badge";
import { Spinner } from "@/components/Spinner";

interface ConnectionCardProps {
  isConnected: boolean;
  loading: boolean;
  // Why the card has no node or the last attempt failed (the tunnel lost, a node that did not
  // answer, the service out of reach, a refusal).
  nodeError: string;
  // A refusal that no new attempt mends: the main button stays disabled.
  blocked?: boolean;
  // Connected, but the client finds the node no longer answers.
  nodeNotAnswering?: boolean;
  // The failure's own text, where the reason alone does not say it.
  errorLine?: string;
  onReconnect?: () => void;
  currentNode: NodeInfo | null;
  selectedNode: NodeInfo | null;
  smartMatchedNode: NodeInfo | null;
  smartMatchLatency: number | null;
  onConnect: () => void;
  onSelectNode: () => void;
  onPurchase?: () => void;
}

const TRAFFIC_WORDS = ["流量", "耗尽", "traffic", "Traffic", "exhausted", "Exhausted"];
const STATE_COLOUR = { connected: "#4ECDC4", failed: "#FF6B6B", idle: "#7F8C8D" } as const;

export function ConnectionCard(props: ConnectionCardProps) {
  const { isConnected, loading, nodeError, currentNode, selectedNode, smartMatchedNode, smartMatchLatency } = props;
  const { t, i18n } = useTranslation("home");
  const k = (key: string, values?: Record<string, unknown>) => t(`connectionCard.${key}`, values);
  // These two lines follow the resolved language even where other texts fall back.
  const fixed = (key: string) =>
    t(`connectionCard.${key}`, { lng: (i18n.resolvedLanguage ?? i18n.language ?? "").startsWith("zh") ? "zh" : "en" });

  const isTrafficExhausted = TRAFFIC_WORDS.some((w) => nodeError.includes(w));
  const nodeDown = isConnected && props.nodeNotAnswering === true;
  // Connected with a node that stopped answering: another node can be picked for a reconnect.
  const displayNode = isConnected ? (nodeDown ? (selectedNode ?? currentNode) : currentNode) : (selectedNode ?? smartMatchedNode);
  const state = isConnected ? "connected" : nodeError ? "failed" : "idle";
  const colour = nodeDown ? STATE_COLOUR.failed : STATE_COLOUR[state];
  const node_name = currentNode?.group_name ?? k("selectNode");

  let status: string;
  if (nodeDown) status = k("nodeNotAnswering", { node: node_name });
  else if (isConnected) status = k("connectedTo", { node: node_name });
  else if (nodeError) status = nodeError;
  else if (selectedNode) status = k("selectedReady");
  else if (smartMatchedNode) status = k("smartMatchReady");
  else status = fixed("autoSelect");

  const select_button = (
    <button type="button" onClick={props.onSelectNode} className="rounded-full px-3 py-1 text-xs">
      {k("selectNode")}
    </button>
  );

  let main;
  if (isTrafficExhausted && props.onPurchase) {
    main = (
      <button
        type="button"
        onClick={props.onPurchase}
        className="flex w-full items-center justify-center gap-2"
        style={{ background: "linear-gradient(90deg, #FFD93D, #FFC107)", color: "#5D4037" }}
      >
        <ShoppingCart size={18} aria-hidden="true" />
        {k("btnPurchase")}
      </button>
    );
  } else {
    const disabled = loading || (props.blocked === true && !isTrafficExhausted);
    let label = k("btnSmart");
    let gradient = "#4ECDC4, #26A69A";
    if (isConnected) [label, gradient] = [k("btnDisconnect"), "#FF6B6B, #E57373"];
    else if (props.blocked) [label, gradient] = [k("btnCannotConnect"), "#BDC3C7, #95A5A6"];
    else if (selectedNode) label = k("btnStart");
    main = (
      <button
        type="button"
        disabled={disabled}
        onClick={props.onConnect}
        className="flex w-full items-center justify-center gap-2 disabled:opacity-60"
        style={{ background: `linear-gradient(90deg, ${gradient})` }}
      >
        {loading && <Spinner />}
        {loading ? k("processing") : label}
      </button>
    );
  }

  return (
    <section aria-label={k("title")} className="cartoon-card flex flex-col items-center gap-3 p-5">
      <div className="flex w-full items-center gap-2">
        <span key={state} aria-hidden="true" className="pulse-settle h-2 w-2 rounded-full" style={{ background: colour }} />
        <h2 className="flex-1 text-base font-bold" style={{ color: "#2C3E50" }}>
          {k("title")}
        </h2>
        <Badge colour={colour} className="py-0.5">
          {k(nodeDown ? "statusNodeDown" : state === "connected" ? "statusConnected" : state === "failed" ? "statusFailed" : "statusDisconnected")}
        </Badge>
      </div>
      <div
        aria-hidden="true"
        className="flex items-center justify-center rounded-full"
        style={{ width: 96, height: 96, background: state === "idle" ? "#E8F5E9" : `${colour}26`, color: colour }}
      >
        {isConnected ? <Wifi size={40} /> : <WifiOff size={40} />}
      </div>
      <p role={nodeDown || state === "failed" ? "alert" : undefined} className="text-center text-sm" style={{ color: colour }}>
        {status}
      </p>
      {props.errorLine && (
        <p role="alert" className="w-full rounded-xl px-3 py-2 text-sm" style={{ color: "#FF6B6B", background: "#FF6B6B1A", border: "2px solid #FF6B6B4D" }}>
          {props.errorLine}
        </p>
      )}
      {nodeDown && props.onReconnect && (
        <div className="flex w-full gap-2">
          <button type="button" disabled={loading} onClick={props.onReconnect} className="flex-1 rounded-full px-3 py-1 text-sm disabled:opacity-60">
            {k("btnReconnect")}
          </button>
          <button type="button" onClick={props.onSelectNode} className="flex-1 rounded-full px-3 py-1 text-sm" style={{ background: "#AA96DA" }}>
            {k("btnOtherNode")}
          </button>
        </div>
      )}
      {displayNode ? (
        <div className="w-full rounded-2xl p-3" style={{ background: "#F8FAFB" }}>
          <div className="flex items-center justify-between">
            <h3 className="text-sm font-semibold">{k("nodeInfo")}</h3>
            {!isConnected && select_button}
          </div>
          <p className="text-xs" style={{ color: "#7F8C8D" }}>
            {isConnected && displayNode === currentNode ? k("currentNode") : selectedNode ? k("selectedNode") : k("smartMatchedNode")}
          </p>
          <p className="font-semibold">{displayNode.group_name}</p>
          <p className="text-xs" style={{ color: "#7F8C8D" }}>
            {displayNode.area || k("unknownArea")} · {k("score", { value: Number(displayNode.score ?? 0).toFixed(1) })}
            {!isConnected && !selectedNode && smartMatchLatency ? (
              <span style={{ color: "#4ECDC4" }}> {smartMatchLatency}ms</span>
            ) : null}
          </p>
          <div className="mt-1 flex flex-wrap gap-1">
            {(displayNode.tags ?? []).map((tag) => (
              <Badge key={tag} colour="#FFFFFF" fill="#AA96DA">
                {tag}
              </Badge>
            ))}
          </div>
        </div>
      ) : (
        // Also after a failure, so that another node can be chosen.
        <div className="w-full rounded-2xl p-3" style={{ background: "#F8FAFB" }}>
          <div className="flex items-center justify-between">
            <h3 className="text-sm font-semibold">{k("nodeInfo")}</h3>
            {select_button}
          </div>
          {!nodeError && (
            <p className="text-xs" style={{ color: "#7F8C8D" }}>
              {fixed("noNodePlaceholder")}
            </p>
          )}
        </div>
      )}
      {main}
    </section>
  );
}
