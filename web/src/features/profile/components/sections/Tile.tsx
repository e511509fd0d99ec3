import type { LucideIcon } from "lucide-react";

export function Tile({ colour, Icon }: { colour: string; Icon: LucideIcon }) {
  return (
    <span aria-hidden="true" className="rounded-lg p-1.5" style={{ background: `${colour}26`, color: colour }}>
      <Icon size={16} />
    </span>
  );
}
