import { AlertTriangle, Check, Link, Star } from "lucide-react";
import { useState } from "react";
import { client_commands } from "@/api/client-commands";
import { HeroHeader } from "@/components/HeroHeader";
import { Spinner } from "@/components/Spinner";
import { channel_error_text } from "@/features/account/lib/records";
import { log } from "@/lib/log";

const RETURN_AFTER_BINDING_MS = 1500;
const REFUSED = "绑定失败，请检查邀请码是否正确";

export function BindChannelPage({ onBack }: { onBack: () => void }) {
  const [code, setCode] = useState("");
  const [binding, setBinding] = useState(false);
  const [error, setError] = useState("");
  const [bound, setBound] = useState(false);

  const bind = async () => {
    const sales_invite_code = code.trim();
    if (!sales_invite_code) return setError("请输入邀请码");
    setBinding(true);
    setError("");
    try {
      const result = await client_commands.bind_sales_channel({ sales_invite_code });
      if (result?.success === true) {
        setBound(true);
        setTimeout(onBack, RETURN_AFTER_BINDING_MS);
      } else {
        setError(result?.message || REFUSED);
      }
    } catch (reason) {
      log.error("绑定渠道失败:", reason);
      setError(channel_error_text(String(reason)));
    } finally {
      setBinding(false);
    }
  };

  const ready = code.trim() !== "";
  return (
    <div className="min-h-screen w-full" style={{ background: "#F5F7FA" }}>
      <HeroHeader title="绑定渠道" subtitle="输入邀请码绑定渠道" onBack={onBack} />
      <main className="mx-4 -mt-6 flex flex-col items-center gap-4 rounded-3xl bg-white p-5">
        <span aria-hidden="true" className="rounded-xl p-3" style={{ background: "#4ECDC41A", color: "#4ECDC4" }}>
          <Link size={22} />
        </span>
        {bound ? (
          <div role="status" className="flex flex-col items-center gap-2">
            <span aria-hidden="true" className="rounded-full p-4" style={{ background: "#4ECDC41A" }}>
              <Check size={28} color="#4ECDC4" />
            </span>
            <p className="font-bold">绑定成功</p>
            <p className="text-xs" style={{ color: "#7F8C8D" }}>正在返回...</p>
          </div>
        ) : (
          <div className="flex w-full flex-col gap-3">
            <div className="flex items-center gap-2 rounded-xl px-3" style={{ border: `1px solid ${error ? "#EF4444" : "#E9ECEF"}` }}>
              <Link size={16} aria-hidden="true" color="#4ECDC4" />
              <input
                aria-label="邀请码"
                value={code}
                placeholder="请输入邀请码"
                onChange={(e) => {
                  setCode(e.target.value);
                  setError("");
                }}
                className="min-w-0 flex-1 bg-transparent py-3 text-sm outline-none"
              />
            </div>
            {error && (
              <p role="alert" className="flex items-center gap-1 text-sm" style={{ color: "#EF4444" }}>
                <AlertTriangle size={14} aria-hidden="true" />
                {error}
              </p>
            )}
            <div className="rounded-xl p-3 text-xs" style={{ background: "#FFE66D33", color: "#92400E" }}>
              <p className="flex items-center gap-1 font-semibold">
                <Star size={12} aria-hidden="true" />
                温馨提示
              </p>
              <p>绑定渠道后无法更改，请确认邀请码正确。如有疑问请联系客服。</p>
            </div>
            <button
              type="button"
              disabled={!ready || binding}
              onClick={() => void bind()}
              className="flex w-full items-center justify-center gap-2"
              style={ready ? { background: "linear-gradient(90deg, #4ECDC4, #26A69A)" } : { background: "#E5E7EB", color: "#9CA3AF" }}
            >
              {binding ? <Spinner /> : <Check size={16} aria-hidden="true" />}
              {binding ? "绑定中..." : "确认绑定"}
            </button>
          </div>
        )}
      </main>
    </div>
  );
}
