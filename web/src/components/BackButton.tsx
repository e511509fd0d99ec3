import { ChevronLeft } from "lucide-react";

const VARIANTS = {
  light: { background: "#FFFFFF", border: "#E5E7EB", color: "#111827" },
  dark: { background: "rgba(255,255,255,0.9)", border: "rgba(255,255,255,0.7)", color: "#0F172A" },
} as const;

const SIZES = {
  md: { paddingLeft: 14, paddingRight: 14, paddingTop: 8, paddingBottom: 8 },
  lg: { paddingLeft: 16, paddingRight: 16, paddingTop: 10, paddingBottom: 10 },
} as const;

interface BackButtonProps {
  onClick: () => void;
  variant?: keyof typeof VARIANTS;
  size?: keyof typeof SIZES;
  title?: string;
}

export function BackButton({ onClick, variant = "light", size = "md", title = "返回" }: BackButtonProps) {
  const look = VARIANTS[variant];
  return (
    <button
      type="button"
      onClick={onClick}
      title={title}
      aria-label={title}
      className="inline-flex items-center gap-2 rounded-full text-sm font-semibold shadow-sm"
      style={{ background: look.background, border: `1px solid ${look.border}`, color: look.color, ...SIZES[size] }}
    >
      <span
        className="flex items-center justify-center rounded-full"
        style={{ width: 28, height: 28, background: "rgba(0,0,0,0.08)" }}
      >
        <ChevronLeft size={16} strokeWidth={2.6} strokeLinecap="round" strokeLinejoin="round" color={look.color} />
      </span>
      返回
    </button>
  );
}
