import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

interface EmptyStateProps {
  Icon?: LucideIcon;
  iconColour?: string;
  // A tinted disc behind the icon, for failures.
  disc?: boolean;
  title: ReactNode;
  hint?: ReactNode;
  // The title is an error the user should hear at once.
  alert?: boolean;
  children?: ReactNode;
}

// What a list area shows when it has nothing: an icon, a line, a hint and at most one action.
export function EmptyState({ Icon, iconColour, disc = false, title, hint, alert = false, children }: EmptyStateProps) {
  return (
    <div className="flex flex-col items-center gap-2 py-10 text-center text-sm" style={{ color: "#7F8C8D" }}>
      {Icon && (
        <span aria-hidden="true" className={disc ? "rounded-full p-3" : undefined} style={disc ? { background: `${iconColour}1A` } : undefined}>
          <Icon size={disc ? 24 : 32} color={iconColour} />
        </span>
      )}
      <p role={alert ? "alert" : undefined}>{title}</p>
      {hint && <p className="text-xs">{hint}</p>}
      {children}
    </div>
  );
}
