import { useEffect, useRef, useState } from "react";
import { log } from "@/lib/log";

const COPIED_MS = 2000;

// Writes a text to the clipboard; the mark stays on for two seconds after a copy that went
// through. A failed copy is only logged.
export function useCopiedMark(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  const copy = (text: string) => {
    navigator.clipboard
      .writeText(text)
      .then(() => {
        setCopied(true);
        timers.current.push(setTimeout(() => setCopied(false), COPIED_MS));
      })
      .catch((reason) => log.error("复制失败:", reason));
  };
  return [copied, copy];
}
