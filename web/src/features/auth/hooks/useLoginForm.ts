import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { client_commands } from "@/api/client-commands";
import type { AppInfo } from "@/api/types";
import { login_problem, registration_problem, send_code_problem, type LoginFields } from "@/features/auth/lib/login";
import { track_ui_event } from "@/lib/analytics";
import { TRACK_EVENTS } from "@/lib/constants";
import { extract_error_text, known_failure_key } from "@/lib/error-text";
import { adopt_session_token } from "@/lib/session";
import { LOCAL_KEYS, read_local } from "@/lib/storage";
import { log } from "@/lib/log";

export type LoginTab = "login" | "register";

export interface Captcha {
  captcha_id: string;
  captcha_image: string;
}

const EMAIL_CODE_RELOAD_MS = 1000;
const EMPTY: LoginFields = { email: "", password: "", confirm: "", emailCode: "", captchaText: "" };

// The log-in screen's state and its four requests (captcha, e-mail code, log-in,
// registration), which share one busy flag.
export function useLoginForm(initialMode: LoginTab, onLoginSuccess: (token: string) => void) {
  const { t } = useTranslation("login");
  const [tab, setTab] = useState<LoginTab>(initialMode === "login" ? "login" : "register");
  const [fields, setFields] = useState<LoginFields>(EMPTY);
  const [inviteCode, setInviteCode] = useState("");
  const [captcha, setCaptcha] = useState<Captcha | null>(null);
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const mounted = useRef(false);

  const set_field = (name: keyof LoginFields, value: string) => setFields((f) => ({ ...f, [name]: value }));
  // The page's own words for the failures it knows, else the backend's message.
  const failure_text = (reason: unknown, credentials = false) => {
    const known = known_failure_key(reason);
    if (known) return t(known, { ns: "common" });
    if (credentials && typeof reason === "string" && /\bUNAUTHORIZED\b/.test(reason)) return t("errors.wrongCredentials");
    return extract_error_text(reason, (key) => t(key));
  };
  const refuse = (key: string | null) => {
    if (key) setError(t(key));
    return key !== null;
  };

  // After a failed log-in the failure stays shown while the new captcha loads.
  const load_captcha = async (keep_error = false) => {
    setBusy(true);
    if (!keep_error) setError("");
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
      .catch((reason) => log.warn("application info unavailable:", reason));
    void load_captcha();
  }, []);

  const switch_tab = (next: LoginTab) => {
    if (next === tab) return;
    setTab(next);
    track_ui_event(next === "login" ? TRACK_EVENTS.PAGE_LOGIN : TRACK_EVENTS.PAGE_REGISTER);
    setFields((f) => ({ ...f, captchaText: "", emailCode: "" }));
    setCodeSent(false);
    setError("");
    void load_captcha();
  };

  const send_email_code = async () => {
    if (refuse(send_code_problem(fields, captcha !== null)) || !captcha) return;
    setBusy(true);
    setError("");
    try {
      const answer = await client_commands.send_email_verification({
        email: fields.email,
        captcha_id: captcha.captcha_id,
        captcha_code: fields.captchaText,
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
    if (refuse(login_problem(fields, captcha !== null)) || !captcha) return;
    const { email, password, captchaText } = fields;
    track_ui_event(TRACK_EVENTS.ACTION_LOGIN, { email });
    setBusy(true);
    setError("");
    try {
      const answer = await client_commands.login({ email, password, captcha_id: captcha.captcha_id, captcha_code: captchaText });
      if (answer?.success === true && answer.token) {
        await adopt_session_token(answer.token);
        onLoginSuccess(answer.token);
        return;
      }
      setError(t("errors.loginFailed"));
    } catch (reason) {
      setError(failure_text(reason, true));
    } finally {
      setBusy(false);
    }
    // The backend spends the captcha on every attempt.
    setFields((f) => ({ ...f, captchaText: "" }));
    void load_captcha(true);
  };

  const register = async () => {
    if (refuse(registration_problem(fields, codeSent))) return;
    const { email, password, emailCode } = fields;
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

  const submit = () => {
    if (busy) return;
    void (tab === "login" ? log_in() : register());
  };

  return {
    tab,
    fields,
    set_field,
    inviteCode,
    setInviteCode,
    captcha,
    supportEmail: appInfo?.customer_service_email,
    busy,
    error,
    codeSent,
    sendDisabled: busy || !fields.email || !fields.captchaText || !captcha || codeSent,
    switch_tab,
    load_captcha: () => void load_captcha(false),
    send_email_code: () => void send_email_code(),
    submit,
  };
}

export type LoginForm = ReturnType<typeof useLoginForm>;
