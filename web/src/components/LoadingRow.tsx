import type { ReactNode } from "react";
import { Spinner } from "@/components/Spinner";

export function LoadingRow({ children }: { children?: ReactNode }) {
  return (
    <p className="flex items-center justify-center gap-2 py-10 text-sm">
      <Spinner colour="#4ECDC4" />
      {children}
    </p>
  );
}
