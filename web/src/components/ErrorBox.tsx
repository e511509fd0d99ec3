export function ErrorBox({ children }: { children: React.ReactNode }) {
  return (
    <p
      role="alert"
      className="w-full rounded-xl px-4 py-2 text-sm"
      style={{ color: "#FF6B6B", background: "#FF6B6B1A", border: "1px solid #FF6B6B4D" }}
    >
      {children}
    </p>
  );
}
