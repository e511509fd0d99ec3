export function Spinner({ size = 18, colour = "currentColor" }: { size?: number; colour?: string }) {
  return (
    <span
      aria-hidden="true"
      className="inline-block animate-spin rounded-full"
      style={{ width: size, height: size, border: `2px solid ${colour}`, borderTopColor: "transparent" }}
    />
  );
}
