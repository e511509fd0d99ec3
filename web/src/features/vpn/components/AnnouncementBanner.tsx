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
      <div className="relative h-full flex-1">
        {announcements.map((text, i) => (
          <p
            key={i}
            aria-hidden={i !== index}
            className="absolute inset-0 flex items-center truncate"
            style={{
              transition: "all 500ms",
              opacity: i === index ? 1 : 0,
              transform: i === index ? "translateY(0)" : "translateY(100%)",
            }}
          >
            {text}
          </p>
        ))}
      </div>
      {count > 1 && <span>{`${index + 1}/${count}`}</span>}
    </div>
  );
}
