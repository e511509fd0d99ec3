import { Megaphone } from "lucide-react";
import { useEffect, useState } from "react";

const ROTATE_MS = 4000;

export function AnnouncementBanner({ announcements }: { announcements: string[] }) {
  const [index, setIndex] = useState(0);
  const count = announcements.length;

  useEffect(() => {
    setIndex(0);
    if (count <= 1) return;
    const timer = setInterval(() => setIndex((i) => (i + 1) % count), ROTATE_MS);
    return () => clearInterval(timer);
  }, [count]);

  if (count === 0) return null;
  return (
    <div
      role="marquee"
      aria-label="公告"
      className="relative flex items-center gap-2 overflow-hidden px-3 text-white"
      style={{ height: 40, borderRadius: 14, background: "linear-gradient(90deg, #4ECDC4, #26A69A)", fontSize: 12 }}
    >
      <Megaphone size={16} aria-hidden="true" />
      {/* The text switches without a transition: the window is painted on the CPU, and an
          animated change would cost a repaint every frame of it, every few seconds. */}
      <p className="min-w-0 flex-1 truncate">{announcements[index % count]}</p>
      {count > 1 && <span>{`${index + 1}/${count}`}</span>}
    </div>
  );
}
