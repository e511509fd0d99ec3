import type { CSSProperties } from "react";
import { BackButton } from "@/components/BackButton";

// The coloured band across the top of a sub-page: back button, title and one line under it.
export function HeroHeader({ title, subtitle, onBack, style }: { title: string; subtitle: string; onBack: () => void; style?: CSSProperties }) {
  return (
    <header
      className="flex flex-col gap-2 px-5 pb-10 pt-5"
      style={{ background: "linear-gradient(135deg, #4ECDC4, #26A69A)", ...style }}
    >
      <div>
        <BackButton onClick={onBack} variant="dark" size="lg" />
      </div>
      <h2 style={{ fontSize: 20, color: "#FFFFFF", margin: 0 }}>{title}</h2>
      <p style={{ fontSize: 12, color: "rgba(255,255,255,0.75)", margin: 0 }}>{subtitle}</p>
    </header>
  );
}
