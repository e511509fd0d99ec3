import type { ReactNode } from "react";

interface SheetProps {
  label: string;
  children: ReactNode;
  z?: 30 | 40 | 50;
  // Slides up when it opens; it then stays still.
  slide?: boolean;
  className?: string;
  blur?: boolean;
}

// A panel along the bottom of the window over the dimmed page.
export function Sheet({ label, children, z = 40, slide = false, className = "", blur = false }: SheetProps) {
  const layer = z === 30 ? "z-30" : z === 50 ? "z-50" : "z-40";
  return (
    <div className={`fixed inset-0 flex items-end bg-black/50 ${layer} ${blur ? "backdrop-blur-sm" : ""}`}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`w-full rounded-t-3xl bg-white ${className}`}
        style={slide ? { animation: "slide-up 0.3s ease-out" } : undefined}
      >
        {children}
      </div>
    </div>
  );
}
