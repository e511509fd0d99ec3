import { LogIn, UserPlus, Zap, type LucideIcon } from "lucide-react";
import { useRef, useState } from "react";
import { client_commands } from "@/api/client-commands";
import { Decorations } from "@/components/Decorations";
import { ErrorBox } from "@/components/ErrorBox";
import { Spinner } from "@/components/Spinner";
import { os_for_guest_device } from "@/features/auth/lib/validation";
import { track_ui_event } from "@/lib/analytics";
import { PRODUCT_INFO, TRACK_EVENTS } from "@/lib/constants";
import { resolve_device_id } from "@/lib/device";
import { LOGO_URL } from "@/lib/logo";
import { adopt_session_token } from "@/lib/session";
import { LOCAL_KEYS, read_local } from "@/lib/storage";
import { log } from "@/lib/log";

interface EntryPageProps {
  onGuestLogin: (token: string) => void;
  onNavigateToLogin: () => void;
  onNavigateToRegister: () => void;
}

class GuestRefused extends Error {}

export function EntryPage({ onGuestLogin, onNavigateToLogin, onNavigateToRegister }: EntryPageProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const running = useRef(false);

  const enter_as_guest = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError("");
    track_ui_event(TRACK_EVENTS.ACTION_GUEST_LOGIN);
    try {
      const device_id = resolve_device_id();
      const sales_invite_code = read_local(LOCAL_KEYS.channel_invite_code) ?? undefined;
      const answer = await client_commands.guest_register({ device_id, sales_invite_code });
      if (answer?.success !== true || !answer.token) throw new GuestRefused(answer?.message || "游客注册失败");
      const token = answer.token;
      await adopt_session_token(token);
      client_commands
        .register_device({
          os: os_for_guest_device(navigator.userAgent),
          device_id,
          app_version: PRODUCT_INFO.VERSION,
          is_emulator: false,
        })
        .catch((reason) => log.warn("device registration failed:", reason));
      onGuestLogin(token);
    } catch (reason) {
      setError(reason instanceof GuestRefused ? reason.message : "游客注册失败，请重试");
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div
      className="relative flex min-h-screen w-full items-center justify-center"
      style={{ background: "linear-gradient(180deg, #87CEEB 0%, #98D8C8 50%, #B8E6CF 100%)" }}
    >
      <Decorations />
      <main className="relative mx-6 flex w-full max-w-[420px] flex-col items-center">
        <div
          className="mb-4 flex items-center justify-center rounded-full bg-white"
          style={{ width: 96, height: 96, boxShadow: "0 8px 24px #4ECDC44D, 0 2px 6px #0000001A" }}
        >
          <img src={LOGO_URL} alt="Logo" width={80} height={80} />
        </div>
        <h1 style={{ fontSize: 30, fontWeight: 900, color: "#2C3E50", margin: 0 }}>{PRODUCT_INFO.NAME}</h1>
        <p className="my-4 rounded-full bg-white/75 px-4 py-1" style={{ fontSize: 14, color: "#5D6D7E" }}>
          选择进入方式
        </p>
        <div className="flex w-full flex-col" style={{ gap: 14 }}>
          <button
            type="button"
            disabled={busy}
            onClick={() => void enter_as_guest()}
            className="flex w-full items-center justify-center gap-2 disabled:opacity-70"
            style={{ height: 56, borderRadius: 20, color: "#7A4E00", background: "linear-gradient(90deg, #FFE66D, #FFC857)" }}
          >
            {busy ? <Spinner /> : <Zap size={20} aria-hidden="true" />}
            {busy ? "处理中..." : "游客登录"}
          </button>
          <EntryButton onClick={onNavigateToRegister} gradient="#FF6B6B, #E57373" Icon={UserPlus} label="注册" />
          <EntryButton onClick={onNavigateToLogin} gradient="#4ECDC4, #26A69A" Icon={LogIn} label="登录" />
        </div>
        {error && (
          <div className="mt-4 w-full">
            <ErrorBox>{error}</ErrorBox>
          </div>
        )}
      </main>
    </div>
  );
}

function EntryButton({ onClick, gradient, Icon, label }: { onClick: () => void; gradient: string; Icon: LucideIcon; label: string }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex w-full items-center justify-center gap-2"
      style={{ height: 52, borderRadius: 20, background: `linear-gradient(90deg, ${gradient})` }}
    >
      <Icon size={20} aria-hidden="true" />
      {label}
    </button>
  );
}
