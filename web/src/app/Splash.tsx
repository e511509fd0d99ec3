import { Decorations } from "@/components/Decorations";
import { LOGO_URL } from "@/lib/logo";

export function Splash() {
  return (
    <div
      className="relative flex min-h-screen w-full flex-col items-center justify-center"
      style={{ background: "linear-gradient(180deg, #87CEEB 0%, #B8E6CF 50%, #E8F5E9 100%)" }}
    >
      <Decorations />
      <div className="relative flex flex-col items-center gap-4" role="status">
        <img src={LOGO_URL} alt="Logo" width={96} height={96} />
        <span
          aria-hidden="true"
          className="animate-spin rounded-full"
          style={{ width: 40, height: 40, border: "4px solid #4ECDC4", borderTopColor: "transparent" }}
        />
        <p style={{ fontSize: 18, color: "#2C3E50" }}>正在初始化...</p>
        <p style={{ fontSize: 14, color: "#2C3E50", opacity: 0.6 }}>获取最优服务器</p>
      </div>
    </div>
  );
}
