import { useState } from "react";

const COLOURS = ["#4ECDC4", "#FF6B6B", "#FFE66D", "#AA96DA"];

// Eight soft circles behind a screen; placed once per mount so they stay put while it shows.
export function Decorations() {
  const [circles] = useState(() =>
    COLOURS.concat(COLOURS).map((colour, i) => {
      const size = 40 + Math.random() * 80;
      return {
        key: i,
        style: {
          width: size,
          height: size,
          left: `${Math.random() * 100}%`,
          top: `${Math.random() * 40}%`,
          background: `radial-gradient(circle, ${colour}66 0%, ${colour}1A 100%)`,
        },
      };
    }),
  );
  return (
    <div aria-hidden="true" className="pointer-events-none absolute inset-0 overflow-hidden">
      {circles.map((c) => (
        <div key={c.key} className="quellin-decoration" style={c.style} />
      ))}
    </div>
  );
}
