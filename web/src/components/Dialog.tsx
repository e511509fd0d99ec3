import type { CSSProperties, ReactNode } from "react";

interface DialogProps {
  label: string;
  children: ReactNode;
  // A click on the dimmed page; without it the page around the dialog ignores clicks.
  onBackdrop?: () => void;
  // Drawn above the home shell's sheets where two overlays can meet.
  z?: 40 | 50;
  className?: string;
  style?: CSSProperties;
  backdropTestId?: string;
  blur?: boolean;
}

// A modal box centred over the dimmed page.
export function Dialog({ label, children, onBackdrop, z = 40, className = "", style, backdropTestId, blur = false }: DialogProps) {
  return (
    <div className={`fixed inset-0 flex items-center justify-center ${z === 50 ? "z-50" : "z-40"}`}>
      <div data-testid={backdropTestId} aria-hidden="true" className={`absolute inset-0 bg-black/50 ${blur ? "backdrop-blur-sm" : ""}`} onClick={onBackdrop} />
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`relative mx-6 w-full max-w-sm overflow-hidden rounded-3xl bg-white ${className}`}
        style={style}
      >
        {children}
      </div>
    </div>
  );
}
