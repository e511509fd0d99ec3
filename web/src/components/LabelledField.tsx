import type { ReactNode } from "react";

interface LabelledFieldProps {
  id: string;
  label: string;
  icon: ReactNode;
  // A tinted tile behind the icon, as the sub-pages draw it.
  tiled?: boolean;
  children: ReactNode;
}

export function LabelledField({ id, label, icon, tiled = false, children }: LabelledFieldProps) {
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-sm font-medium" style={{ color: "#2C3E50" }}>
        {label}
      </label>
      <div className="flex items-center gap-2 rounded-xl border px-3" style={{ borderColor: tiled ? "#E5E7EB" : "#E8F5E9" }}>
        <span
          aria-hidden="true"
          className={tiled ? "rounded-lg p-1" : undefined}
          style={{ color: "#4ECDC4", background: tiled ? "#4ECDC41A" : undefined }}
        >
          {icon}
        </span>
        {children}
      </div>
    </div>
  );
}

export const FIELD_INPUT = "min-w-0 flex-1 bg-transparent py-2 text-sm outline-none";
