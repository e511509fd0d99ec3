import { Check, Loader2, MapPin, RefreshCw, Sparkles, X, XCircle, Zap } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { NodeInfo } from "@/api/types";
import { Badge } from "@/components/Badge";
import { EmptyState } from "@/components/EmptyState";
import { Sheet } from "@/components/Sheet";
import { Spinner } from "@/components/Spinner";
import type { SpeedMap } from "@/features/vpn/lib/speed";

interface NodeSelectorProps {
  isOpen: boolean;
  onClose: () => void;
  availableNodes: NodeInfo[];
  selectedNode: NodeInfo | null;
  currentNode: NodeInfo | null;
  isConnected: boolean;
  loading: boolean;
  error: string;
  onSelectNode: (node: NodeInfo | null) => void;
  onRefresh: () => void;
  speedMap: SpeedMap;
  speedLoading: boolean;
  speedingNodeIds: Set<string>;
  onRunSpeedTestAll: (nodes: NodeInfo[] | null) => void;
}

const QUALITY_COLOUR = { excellent: "#16A34A", good: "#2563EB", fair: "#CA8A04", poor: "#DC2626" } as const;
const INDIGO = "#6366F1";

export function NodeSelector(props: NodeSelectorProps) {
  const { t } = useTranslation("home");
  const n = (key: string, values?: Record<string, unknown>) => t(`nodeSelector.${key}`, values);
  if (!props.isOpen) return null;
  const { availableNodes, selectedNode, speedMap, speedLoading, speedingNodeIds } = props;

  const choose = (node: NodeInfo | null) => {
    props.onSelectNode(node);
    props.onClose();
  };

  let empty = null;
  if (availableNodes.length === 0) {
    if (props.loading)
      empty = (
        <p className="flex items-center justify-center gap-2 py-8 text-sm">
          <Spinner /> {n("loading")}
        </p>
      );
    else if (props.error)
      empty = (
        <EmptyState Icon={XCircle} iconColour="#FF6B6B" title={props.error} alert>
          <button type="button" onClick={props.onRefresh} className="px-3 py-1 text-xs">
            {n("retry")}
          </button>
        </EmptyState>
      );
    else empty = <EmptyState Icon={MapPin} title={n("empty")} />;
  }

  return (
    <Sheet label={n("title")} z={30} blur className="flex max-h-[75vh] flex-col">
        <header className="flex items-center gap-2 p-4">
          <h2 className="flex-1 text-base font-bold">{n("title")}</h2>
          <IconButton
            title={speedLoading ? n("speedTesting") : n("speedTest")}
            disabled={speedLoading}
            onClick={() => props.onRunSpeedTestAll(null)}
          >
            <Zap size={16} className={speedLoading ? "animate-pulse" : undefined} />
          </IconButton>
          <IconButton title={n("refresh")} disabled={props.loading} onClick={props.onRefresh}>
            <RefreshCw size={16} className={props.loading ? "animate-spin" : undefined} />
          </IconButton>
          <IconButton title={n("close")} onClick={props.onClose}>
            <X size={16} />
          </IconButton>
        </header>
        <button
          type="button"
          onClick={() => choose(null)}
          aria-pressed={selectedNode === null}
          className="mx-4 flex items-center gap-3 text-left"
          style={{
            background: selectedNode === null ? `${INDIGO}1A` : "#FFFFFF",
            color: "#2C3E50",
            border: `2px solid ${selectedNode === null ? INDIGO : "#E5E7EB"}`,
          }}
        >
          <Sparkles size={18} aria-hidden="true" color={INDIGO} />
          <span className="flex flex-1 flex-col">
            <span className="text-sm font-semibold">{n("smartMatch")}</span>
            <span className="text-xs" style={{ color: "#7F8C8D" }}>
              {n("hint")}
            </span>
          </span>
          {selectedNode === null && <Check size={16} aria-hidden="true" color={INDIGO} />}
        </button>
        <ul className="flex flex-col gap-2 overflow-y-auto p-4">
          {empty}
          {availableNodes.map((node) => {
            const picked = selectedNode?.group_id === node.group_id;
            const current = props.isConnected && props.currentNode?.group_id === node.group_id;
            const result = speedMap[node.group_id];
            const testing = speedingNodeIds.has(node.group_id);
            return (
              <li
                key={node.group_id}
                role="option"
                aria-selected={picked}
                aria-label={node.group_name}
                tabIndex={0}
                onClick={() => choose(node)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    choose(node);
                  }
                }}
                className="flex cursor-pointer flex-col gap-1 rounded-2xl p-3"
                style={{ border: `2px solid ${picked ? INDIGO : "#E5E7EB"}`, background: picked ? `${INDIGO}0D` : "#FFFFFF" }}
              >
                <div className="flex items-center gap-2">
                  <span className="flex-1 font-semibold">{node.group_name}</span>
                  <IconButton
                    title={testing || speedLoading ? n("speedTesting") : n("speedTest")}
                    disabled={testing || speedLoading}
                    onClick={(e) => {
                      e.stopPropagation();
                      props.onRunSpeedTestAll([node]);
                    }}
                  >
                    {testing ? <Loader2 size={14} className="animate-spin" /> : <Zap size={14} />}
                  </IconButton>
                  {current && <Badge colour="#16A34A">{n("current")}</Badge>}
                  {picked && !current && <Badge colour={INDIGO}>{n("selected")}</Badge>}
                  {picked && <Check size={16} aria-hidden="true" color={INDIGO} />}
                </div>
                <p className="text-xs" style={{ color: "#7F8C8D" }}>
                  {node.area || n("unknownArea")} · {n("score", { value: Number(node.score ?? 0).toFixed(1) })}
                </p>
                {result && "latency" in result && result.latency > 0 ? (
                  <p className="text-xs" style={{ color: QUALITY_COLOUR[result.quality ?? "good"] }}>
                    {n("latency", { value: result.latency, quality: n(`quality.${result.quality ?? "good"}`) })}
                  </p>
                ) : result && "error" in result ? (
                  <p className="text-xs" style={{ color: "#DC2626" }}>
                    {n("speedFailed")}
                  </p>
                ) : null}
                <div className="flex flex-wrap gap-1">
                  {(node.tags ?? []).map((tag) => (
                    <Badge key={tag} colour={INDIGO}>
                      {tag}
                    </Badge>
                  ))}
                </div>
              </li>
            );
          })}
        </ul>
    </Sheet>
  );
}

function IconButton({
  title,
  disabled,
  onClick,
  children,
}: {
  title: string;
  disabled?: boolean;
  onClick: (e: React.MouseEvent) => void;
  children: React.ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      disabled={disabled}
      onClick={onClick}
      className="rounded-full p-2 disabled:opacity-50"
      style={{ background: "#F3F4F6", color: "#2C3E50" }}
    >
      {children}
    </button>
  );
}
