import type { LucideIcon } from "lucide-react";

interface TabButtonProps {
  active: boolean;
  label: string;
  activeColor: string;
  Icon: LucideIcon;
  onClick: () => void;
}

export function TabButton({ active, label, activeColor, Icon, onClick }: TabButtonProps) {
  const colour = active ? activeColor : "#9CA3AF";
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      onClick={onClick}
      className="flex flex-1 flex-col items-center gap-1 rounded-2xl py-1"
      style={{
        color: colour,
        // An opaque-enough plate in place of a backdrop blur, which software rendering redraws
        // with everything behind it.
        background: active ? "rgba(255,255,255,0.7)" : "transparent",
      }}
    >
      <span
        className="flex items-center justify-center rounded-lg"
        style={{
          width: 24,
          height: 24,
          background: active ? `${activeColor}1A` : "transparent",
          boxShadow: active ? `0 0 8px ${activeColor}66` : undefined,
        }}
      >
        <Icon size={16} aria-hidden="true" />
      </span>
      <span className="font-bold" style={{ fontSize: 8 }}>
        {label}
      </span>
      {active && <span aria-hidden="true" style={{ width: 14, height: 2, background: activeColor }} />}
    </button>
  );
}
