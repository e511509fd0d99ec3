import { Megaphone } from "lucide-react";
import { useEffect, useRef } from "react";

const ROTATE_MS = 4000;

// The window is painted on the CPU and sits idle for hours: a rotation changes two texts in
// place, without a transition (an animated change repaints every frame of it) and without a
// render of the component (each would run React's reconciler, and JavaScriptCore keeps
// recompiling what runs every few seconds).
export function AnnouncementBanner({ announcements }: { announcements: string[] }) {
  const text = useRef<HTMLParagraphElement>(null);
  const counter = useRef<HTMLSpanElement>(null);
  const count = announcements.length;

  useEffect(() => {
    if (count <= 1) return;
    let index = 0;
    const timer = setInterval(() => {
      index = (index + 1) % count;
      if (text.current) text.current.textContent = announcements[index];
      if (counter.current) counter.current.textContent = `${index + 1}/${count}`;
    }, ROTATE_MS);
    return () => clearInterval(timer);
  }, [announcements, count]);

  if (count === 0) return null;
  return (
    <div
      role="marquee"
      aria-label="公告"
      className="relative flex items-center gap-2 overflow-hidden px-3 text-white"
      style={{ height: 40, borderRadius: 14, background: "linear-gradient(90deg, #4ECDC4, #26A69A)", fontSize: 12 }}
    >
      <Megaphone size={16} aria-hidden="true" />
      {/* Keyed by the list: a new list starts again at its first text. */}
      <p key={announcements.join("\n")} ref={text} className="min-w-0 flex-1 truncate">
        {announcements[0]}
      </p>
      {count > 1 && (
        <span key={`${announcements.join("\n")}-counter`} ref={counter}>
          {`1/${count}`}
        </span>
      )}
    </div>
  );
}
