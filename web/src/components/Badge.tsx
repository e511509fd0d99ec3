import type { ReactNode } from "react";

interface BadgeProps {
  // The text's colour, as #RRGGBB: the badge is tinted with a tenth of it unless `fill` is given.
  colour: string;
  // A background of its own in place of the tint.
  fill?: string;
  // Its place in the row it sits in ("ml-auto", "py-0.5").
  className?: string;
  children: ReactNode;
}

// The page's one small rounded label: a state, a tag, a limit; an icon or a dot may lead it.
export function Badge({ colour, fill, className, children }: BadgeProps) {
  return (
    <span
      className={`inline-flex items-center gap-1 rounded-full px-2 text-xs ${className ?? ""}`}
      style={{ color: colour, background: fill ?? `${colour}1A` }}
    >
      {children}
    </span>
  );
}
