import { KeyRound, Mail, ShieldCheck } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { client_commands } from "@/api/client-commands";
import { HeroHeader } from "@/components/HeroHeader";
import { FIELD_INPUT, LabelledField } from "@/components/LabelledField";
import { PasswordField } from "@/components/PasswordField";
import { captcha_src, is_bind_email } from "@/features/auth/lib/validation";
import { adopt_session_token } from "@/lib/session";
import { failure_text_zh } from "@/lib/error-text";
import { log } from "@/lib/log";

interface BindEmailPageProps {
  onBack: () => void;
  guestEmail?: string;
}

const RETURN_AFTER_BINDING_MS = 800;

export function BindEmailPage({ onBack, guestEmail = "" }: BindEmailPageProps) {
  const [email, setEmail] = useState(guestEmail);
  const [password, setPassword] = useState("");
  const [captchaText, setCaptchaText] = useState("");
  const [emailCode, setEmailCode] = useState("");
  const [captcha, setCaptcha] = useState<{ captcha_id: string; captcha_image: string } | null>(null);
  const [captchaLoading, setCaptchaLoading] = useState(false);
  const [sending, setSending] = useState(false);
  const [binding, setBinding] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const mounted = useRef(false);

  // After a failed request the failure's text stays unless the new captcha fails too.
  const load_captcha = async (clear_error: boolean) => {
    if (clear_error) setError("");
    setCaptchaLoading(true);
    try {
      const answer = await client_commands.get_verification_code();
      if (answer && answer.captcha_id) {
        setCaptcha({ captcha_id: answer.captcha_id, captcha_image: answer.captcha_image ?? "" });
      } else {
        setError("验证码获取失败");
      }
    } catch {
      setError("验证码获取失败");
    } finally {
      setCaptchaLoading(false);
    }
  };

  useEffect(() => {
    if (mounted.current) return;
    mounted.current = true;
    void load_captcha(true);
  }, []);

  const send_code = async () => {
    setError("");
    setNotice("");
    const address = email.trim();
    if (!address) return setError("请输入邮箱");
    if (!is_bind_email(address)) return setError("邮箱格式不正确");
    if (!captcha || !captchaText.trim()) return setError("请先填写图片验证码");
    setSending(true);
    try {
      const answer = await client_commands.send_email_verification({
        email: address,
        captcha_id: captcha.captcha_id,
        captcha_code: captchaText.trim(),
      });
      setNotice(answer?.message || "验证码已发送");
    } catch (reason) {
      log.error("绑定邮箱失败:", reason);
      setError(failure_text_zh(reason));
      void load_captcha(false);
    } finally {
      setSending(false);
    }
  };

  const bind = async () => {
    setError("");
    setNotice("");
    const address = email.trim();
    if (!address || !password.trim() || !emailCode.trim()) return setError("请填写完整信息");
    if (!is_bind_email(address)) return setError("邮箱格式不正确");
    setBinding(true);
    try {
      const answer = await client_commands.bind_email({
        email: address,
        password,
        verify_code: emailCode.trim(),
      });
      if (answer?.token) await adopt_session_token(answer.token);
      setNotice(answer?.message || "绑定成功");
      setTimeout(onBack, RETURN_AFTER_BINDING_MS);
    } catch (reason) {
      log.error("绑定邮箱失败:", reason);
      setError(failure_text_zh(reason));
      void load_captcha(false);
    } finally {
      setBinding(false);
    }
  };

  const send_disabled = sending || !email.trim() || !captchaText.trim() || !captcha;

  return (
    <div className="min-h-screen w-full" style={{ background: "#F5F7FA" }}>
      <HeroHeader
        title="绑定邮箱"
        subtitle="绑定后可用于登录和找回"
        onBack={onBack}
        style={{
          height: 180,
          background: "linear-gradient(135deg, #4ECDC4 0%, #44D7B6 50%, #56E39F 100%)",
          borderBottomLeftRadius: 32,
          borderBottomRightRadius: 32,
        }}
      />
      <main className="mx-4 -mt-10 flex flex-col gap-4 bg-white p-5" style={{ borderRadius: 24 }}>
        <LabelledField tiled id="bind-email" label="邮箱" icon={<Mail size={16} />}>
          <input id="bind-email" value={email} placeholder="请输入邮箱" onChange={(e) => setEmail(e.target.value)} className={FIELD_INPUT} />
        </LabelledField>
        <PasswordField
          tiled
          revealable={false}
          id="bind-password"
          label="设置密码"
          value={password}
          placeholder="请输入密码"
          onChange={setPassword}
        />
        <LabelledField tiled id="bind-captcha" label="图片验证码" icon={<ShieldCheck size={16} />}>
          <input
            id="bind-captcha"
            value={captchaText}
            placeholder="请输入验证码"
            onChange={(e) => setCaptchaText(e.target.value)}
            className={FIELD_INPUT}
          />
          {captcha && captcha.captcha_image && (
            <img
              src={captcha_src(captcha.captcha_image)}
              alt="验证码"
              title="点击刷新验证码"
              onClick={() => void load_captcha(true)}
              className="cursor-pointer"
              style={{ maxHeight: 44, maxWidth: 90 }}
            />
          )}
        </LabelledField>
        {captchaLoading && <p className="text-xs text-gray-500">验证码加载中...</p>}
        <LabelledField tiled id="bind-email-code" label="邮箱验证码" icon={<KeyRound size={16} />}>
          <input
            id="bind-email-code"
            value={emailCode}
            placeholder="请输入邮箱验证码"
            onChange={(e) => setEmailCode(e.target.value)}
            className={FIELD_INPUT}
          />
          <button
            type="button"
            disabled={send_disabled}
            onClick={() => void send_code()}
            className="shrink-0 rounded-xl px-3 py-1 text-xs disabled:opacity-60"
          >
            {sending ? "发送中..." : "发送验证码"}
          </button>
        </LabelledField>
        {error ? (
          <p role="alert" className="text-sm" style={{ color: "#EF4444" }}>
            {error}
          </p>
        ) : notice ? (
          <p role="status" className="text-sm" style={{ color: "#16A34A" }}>
            {notice}
          </p>
        ) : null}
        <button
          type="button"
          disabled={binding}
          onClick={() => void bind()}
          className="flex w-full items-center justify-center gap-2 disabled:opacity-60"
          style={{ height: 48, background: "linear-gradient(90deg, #4ECDC4, #44D7B6)" }}
        >
          <ShieldCheck size={18} aria-hidden="true" className={binding ? "animate-pulse" : undefined} />
          {binding ? "绑定中..." : "确认绑定"}
        </button>
      </main>
    </div>
  );
}
