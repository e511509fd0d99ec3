import { AlertCircle, ChevronLeft, ChevronRight } from "lucide-react";
import { EmptyState } from "@/components/EmptyState";

export function Paging({ page, total, onPage }: { page: number; total: number; onPage: (page: number) => void }) {
  if (total <= 1) return null;
  return (
    <nav aria-label="分页" className="flex items-center justify-center gap-3 py-2 text-sm">
      <button type="button" aria-label="上一页" disabled={page <= 1} onClick={() => onPage(Math.max(1, page - 1))} className="p-1 disabled:opacity-40">
        <ChevronLeft size={16} aria-hidden="true" />
      </button>
      <span>{`${page} / ${total}`}</span>
      <button type="button" aria-label="下一页" disabled={page >= total} onClick={() => onPage(Math.min(total, page + 1))} className="p-1 disabled:opacity-40">
        <ChevronRight size={16} aria-hidden="true" />
      </button>
    </nav>
  );
}

export function FilterChips({
  options,
  value,
  onChange,
  stretch = false,
}: {
  options: [string, string][];
  value: string;
  onChange: (value: string) => void;
  stretch?: boolean;
}) {
  return (
    <div role="tablist" className={`flex gap-2 overflow-x-auto px-4 py-2 ${stretch ? "" : "whitespace-nowrap"}`}>
      {options.map(([v, label]) => (
        <button
          key={v || "all"}
          type="button"
          role="tab"
          aria-selected={value === v}
          onClick={() => onChange(v)}
          className={`rounded-full px-3 py-1 text-xs ${stretch ? "flex-1" : ""}`}
          style={value === v ? { background: "#4ECDC4", color: "#FFFFFF" } : { background: "#F3F4F6", color: "#374151" }}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

// A list that could not be loaded says so; changing the filter or page, or opening the page
// again, loads it anew.
export function ListFailure({ text }: { text: string }) {
  return <EmptyState Icon={AlertCircle} iconColour="#FF6B6B" disc title="加载失败" hint={text} alert />;
}
