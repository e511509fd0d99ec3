import { ArrowLeft, ArrowRight, Eye, EyeOff, Languages, Lock, Mail, ShieldCheck, UserPlus } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { client_commands } from "@/api/client-commands";
import type { AppInfo } from "@/api/types";
import { Decorations } from "@/components/Decorations";
import { ErrorBox } from "@/components/ErrorBox";
import { FIELD_INPUT, LabelledField } from "@/components/LabelledField";
import { Spinner } from "@/components/Spinner";
import { captcha_src, is_login_email, is_password_length_ok } from "@/features/auth/lib/validation";
import { track_ui_event } from "@/lib/analytics";
import { TRACK_EVENTS } from "@/lib/constants";
import { extract_error_text } from "@/lib/error-text";
import { LOGO_URL } from "@/lib/logo";
import { adopt_session_token } from "@/lib/session";
import { LOCAL_KEYS, read_local, write_local } from "@/lib/storage";

type Tab = "login" | "register";

interface LoginPageProps {
  onLoginSuccess: (token: string) => void;
  initialMode?: Tab;
  onBack?: () => void;
}

interface Captcha {
  captcha_id: string;
  captcha_image: string;
}

const EMAIL_CODE_RELOAD_MS = 1000;

export function LoginPage({ onLoginSuccess, initialMode = "login", onBack }: LoginPageProps) {
  const { t, i18n } = useTranslation("login");
  const tc = (key: string) => t(key, { ns: "common" });
  const [tab, setTab] = useState<Tab>(initialMode === "login" ? "login" : "register");
  const [language, setLanguage] = useState(i18n.language || "zh");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [inviteCode, setInviteCode] = useState("");
  const [captchaText, setCaptchaText] = useState("");
  const [emailCode, setEmailCode] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [showConfirm, setShowConfirm] = useState(false);
  const [captcha, setCaptcha] = useState<Captcha | null>(null);
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const mounted = useRef(false);

  const failure_text = (reason: unknown) => extract_error_text(reason, (key) => t(key));

  const load_captcha = async () => {
    setBusy(true);
    setError("");
    try {
      const answer = await client_commands.get_verification_code();
      if (answer && typeof answer === "object" && answer.captcha_id && answer.captcha_image) {
        setCaptcha({ captcha_id: answer.captcha_id, captcha_image: answer.captcha_image });
      } else {
        setError(t("errors.captchaFormat"));
      }
    } catch (reason) {
      setError(failure_text(reason));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    if (mounted.current) return;
    mounted.current = true;
    track_ui_event(TRACK_EVENTS.PAGE_LOGIN);
    client_commands
      .get_app_info()
      .then(setAppInfo)
      .catch((reason) => console.warn("application info unavailable:", reason));
    void load_captcha();
  }, []);

  const switch_tab = (next: Tab) => {
    if (next === tab) return;
    setTab(next);
    track_ui_event(next === "login" ? TRACK_EVENTS.PAGE_LOGIN : TRACK_EVENTS.PAGE_REGISTER);
    setCaptchaText("");
    setEmailCode("");
    setCodeSent(false);
    setError("");
    void load_captcha();
  };

  const send_email_code = async () => {
    if (!email) return setError(t("errors.enterEmail"));
    if (!is_login_email(email)) return setError(t("errors.invalidEmail"));
    if (!captcha) return setError(t("errors.needCaptcha"));
    if (!captchaText) return setError(t("errors.enterCaptcha"));
    setBusy(true);
    setError("");
    try {
      const answer = await client_commands.send_email_verification({
        email,
        captcha_id: captcha.captcha_id,
        captcha_code: captchaText,
      });
      if (answer?.success === true) {
        setCodeSent(true);
        setError("");
        // The backend spends the captcha on the mail; the next request needs a fresh one.
        setTimeout(() => void load_captcha(), EMAIL_CODE_RELOAD_MS);
      } else {
        setError(answer?.message || t("errors.sendEmailFailed"));
      }
    } catch (reason) {
      setError(failure_text(reason));
    } finally {
      setBusy(false);
    }
  };

  const log_in = async () => {
    if (!email || !password || !captchaText) return setError(t("errors.fillAll"));
    if (!is_login_email(email)) return setError(t("errors.invalidEmail"));
    if (!is_password_length_ok(password)) return setError(t("errors.passwordLength"));
    if (!captcha) return setError(t("errors.needCaptcha"));
    track_ui_event(TRACK_EVENTS.ACTION_LOGIN, { email });
    setBusy(true);
    setError("");
    try {
      const answer = await client_commands.login({
        email,
        password,
        captcha_id: captcha.captcha_id,
        captcha_code: captchaText,
      });
      if (answer?.success === true && answer.token) {
        await adopt_session_token(answer.token);
        onLoginSuccess(answer.token);
      } else {
        setError(t("errors.loginFailed"));
      }
    } catch (reason) {
      setError(failure_text(reason));
    } finally {
      setBusy(false);
    }
  };

  const register = async () => {
    if (!email || !password || !confirm || !emailCode) return setError(t("errors.fillAll"));
    if (!is_login_email(email)) return setError(t("errors.invalidEmail"));
    if (!is_password_length_ok(password)) return setError(t("errors.passwordLength"));
    if (confirm !== password) return setError(t("errors.passwordMismatch"));
    if (!codeSent) return setError(t("errors.sendEmailFirst"));
    track_ui_event(TRACK_EVENTS.ACTION_REGISTER, { email, invite_code: inviteCode || undefined });
    setBusy(true);
    setError("");
    try {
      const answer = await client_commands.register({
        email,
        password,
        verify_code: emailCode,
        invite_code: inviteCode || undefined,
        sales_invite_code: read_local(LOCAL_KEYS.channel_invite_code) ?? undefined,
      });
      if (answer?.success === true && answer.token) {
        await adopt_session_token(answer.token);
        onLoginSuccess(answer.token);
      } else {
        setError(answer?.message || t("errors.registerFailed"));
      }
    } catch (reason) {
      setError(failure_text(reason));
    } finally {
      setBusy(false);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    void (tab === "login" ? log_in() : register());
  };

  const toggle_language = () => {
    const next = language.startsWith("zh") ? "en" : "zh";
    i18n.changeLanguage(next).catch((reason) => console.warn("language switch failed:", reason));
    write_local(LOCAL_KEYS.language, next);
    setLanguage(next);
  };

  const send_disabled = busy || !email || !captchaText || !captcha || codeSent;
  const support_email = appInfo?.customer_service_email;

  return (
    <div
      className="relative min-h-screen w-full overflow-y-auto"
      style={{ background: "linear-gradient(180deg, #87CEEB 0%, #B8E6CF 50%, #E8F5E9 100%)" }}
    >
      <Decorations />
      <div className="relative flex items-center justify-between p-4">
        {onBack ? (
          <button
            type="button"
            onClick={onBack}
            title="返回"
            aria-label="返回"
            className="flex items-center justify-center rounded-full p-0"
            style={{ width: 40, height: 40, background: "#FFFFFF", color: "#4ECDC4" }}
          >
            <ArrowLeft size={20} aria-hidden="true" />
          </button>
        ) : (
          <span />
        )}
        <button
          type="button"
          onClick={toggle_language}
          title={tc("language.toggle")}
          className="flex items-center gap-1 rounded-full px-3 py-1 text-sm"
          style={{ background: "#FFFFFF", color: "#2C3E50" }}
        >
          <Languages size={16} aria-hidden="true" />
          {language.startsWith("zh") ? tc("language.zh") : tc("language.en")}
        </button>
      </div>

      <main className="relative mx-auto flex w-full max-w-sm flex-col items-center px-4 pb-8">
        <div className="flex items-center justify-center rounded-full bg-white" style={{ width: 96, height: 96 }}>
          <img src={LOGO_URL} alt="Ximora" width={80} height={80} />
        </div>
        <h1 className="mt-3 text-2xl font-bold" style={{ color: "#2C3E50" }}>
          {tc("appName")}
        </h1>
        <p className="mb-4 text-sm" style={{ color: "#7F8C8D" }}>
          {t("tagline")}
        </p>

        <section className="w-full bg-white p-5" style={{ borderRadius: 24, boxShadow: "0 8px 20px #4ECDC426" }}>
          <div role="tablist" className="mb-4 flex rounded-full p-1" style={{ background: "#E8F5E9" }}>
            {(["login", "register"] as const).map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={tab === id}
                onClick={() => switch_tab(id)}
                className="flex-1 rounded-full py-2 text-sm"
                style={
                  tab === id
                    ? { background: "linear-gradient(90deg, #4ECDC4, #26A69A)", color: "#FFFFFF" }
                    : { background: "transparent", color: "#7F8C8D" }
                }
              >
                {t(`tabs.${id}`)}
              </button>
            ))}
          </div>

          {error && (
            <div className="mb-3">
              <ErrorBox>{error}</ErrorBox>
            </div>
          )}

          <form noValidate onSubmit={submit} className="flex flex-col gap-3">
            <LabelledField id="login-email" label={t("email")} icon={<Mail size={16} />}>
              <input
                id="login-email"
                type="email"
                value={email}
                placeholder={t("emailPlaceholder")}
                onChange={(e) => setEmail(e.target.value)}
                className={FIELD_INPUT}
              />
            </LabelledField>
            <LabelledField id="login-password" label={t("password")} icon={<Lock size={16} />}>
              <input
                id="login-password"
                type={showPassword ? "text" : "password"}
                value={password}
                placeholder={t("passwordPlaceholder")}
                onChange={(e) => setPassword(e.target.value)}
                className={FIELD_INPUT}
              />
              <EyeButton shown={showPassword} onToggle={() => setShowPassword((v) => !v)} />
            </LabelledField>
            {tab === "register" && (
              <>
                <LabelledField id="login-confirm" label={t("confirmPassword")} icon={<Lock size={16} />}>
                  <input
                    id="login-confirm"
                    type={showConfirm ? "text" : "password"}
                    value={confirm}
                    placeholder={t("confirmPasswordPlaceholder")}
                    onChange={(e) => setConfirm(e.target.value)}
                    className={FIELD_INPUT}
                  />
                  <EyeButton shown={showConfirm} onToggle={() => setShowConfirm((v) => !v)} />
                </LabelledField>
                <LabelledField
                  id="login-invite"
                  label={`${t("inviteCode")}${t("inviteOptional")}`}
                  icon={
                    <span className="rounded p-0.5" style={{ background: "#FFE66D" }}>
                      <UserPlus size={14} />
                    </span>
                  }
                >
                  <input
                    id="login-invite"
                    value={inviteCode}
                    placeholder={t("invitePlaceholder")}
                    onChange={(e) => setInviteCode(e.target.value)}
                    className={FIELD_INPUT}
                  />
                </LabelledField>
              </>
            )}
            <LabelledField id="login-captcha" label={t("captcha")} icon={<ShieldCheck size={16} />}>
              <input
                id="login-captcha"
                value={captchaText}
                placeholder={t("captchaPlaceholder")}
                onChange={(e) => setCaptchaText(e.target.value)}
                className={FIELD_INPUT}
              />
              {captcha && (
                <img
                  src={captcha_src(captcha.captcha_image)}
                  alt={t("captchaAlt")}
                  title={t("captchaRefresh")}
                  onClick={() => void load_captcha()}
                  className="cursor-pointer"
                  style={{ maxHeight: 44, maxWidth: 80 }}
                />
              )}
            </LabelledField>
            {captcha && (
              <p className="text-xs" style={{ color: "#7F8C8D" }}>
                {t("captchaRefresh")}
              </p>
            )}
            {tab === "register" && (
              <>
                <LabelledField id="login-email-code" label={t("emailCode")} icon={<Mail size={16} />}>
                  <input
                    id="login-email-code"
                    value={emailCode}
                    disabled={!codeSent}
                    placeholder={t("emailCodePlaceholder")}
                    onChange={(e) => setEmailCode(e.target.value)}
                    className={FIELD_INPUT}
                  />
                  <button
                    type="button"
                    disabled={send_disabled}
                    onClick={() => void send_email_code()}
                    className="shrink-0 rounded-xl px-3 py-1 text-xs"
                    style={send_disabled ? { background: "#BDC3C7" } : undefined}
                  >
                    {busy ? t("emailCodeSending") : codeSent ? t("emailCodeSentShort") : t("sendEmailCode")}
                  </button>
                </LabelledField>
                {codeSent && (
                  <p className="text-xs" style={{ color: "#26A69A" }}>
                    {t("emailCodeSent")}
                  </p>
                )}
              </>
            )}
            <button
              type="submit"
              disabled={busy}
              className="mt-2 flex w-full items-center justify-center gap-2 disabled:opacity-70"
              style={{ background: "linear-gradient(90deg, #4ECDC4, #26A69A)" }}
            >
              {busy ? <Spinner /> : null}
              {busy ? t("submitProcessing") : tab === "login" ? t("login") : t("register")}
              {busy ? null : <ArrowRight size={18} aria-hidden="true" />}
            </button>
          </form>

          {tab === "login" && (
            <p className="mt-4 text-center text-xs" style={{ color: "#7F8C8D" }}>
              {t("supportHint")}
              {support_email && <a href={`mailto:${support_email}`}>{support_email}</a>}
            </p>
          )}
        </section>
      </main>
    </div>
  );
}

function EyeButton({ shown, onToggle }: { shown: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      onClick={onToggle}
      aria-pressed={shown}
      aria-label="password visibility"
      className="p-1"
      style={{ background: "transparent", color: "#7F8C8D" }}
    >
      {shown ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
    </button>
  );
}
