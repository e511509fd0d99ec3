import type { ReactNode } from "react";
import { BackButton } from "@/components/BackButton";

// The white bar across the top of a list sub-page.
export function PageHeader({ title, onBack, children }: { title: string; onBack: () => void; children?: ReactNode }) {
  return (
    <header className="flex items-center gap-3 bg-white px-4 py-3 shadow-sm">
      <BackButton onClick={onBack} />
      <h2 className="flex-1 text-base font-bold">{title}</h2>
      {children}
    </header>
  );
}
