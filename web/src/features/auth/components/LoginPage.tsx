import { ArrowRight, Mail } from "lucide-react";
import type { FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Decorations } from "@/components/Decorations";
import { ErrorBox } from "@/components/ErrorBox";
import { FIELD_INPUT, LabelledField } from "@/components/LabelledField";
import { PasswordField } from "@/components/PasswordField";
import { Spinner } from "@/components/Spinner";
import { CaptchaField } from "@/features/auth/components/login/CaptchaField";
import { LoginTopBar } from "@/features/auth/components/login/LoginTopBar";
import { EmailCodeField, RegisterFields } from "@/features/auth/components/login/RegisterFields";
import { useLoginForm, type LoginTab } from "@/features/auth/hooks/useLoginForm";
import { LOGO_URL } from "@/lib/logo";

interface LoginPageProps {
  onLoginSuccess: (token: string) => void;
  initialMode?: LoginTab;
  onBack?: () => void;
}

export function LoginPage({ onLoginSuccess, initialMode = "login", onBack }: LoginPageProps) {
  const { t } = useTranslation("login");
  const form = useLoginForm(initialMode, onLoginSuccess);
  const { tab, busy } = form;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    form.submit();
  };

  return (
    <div
      className="relative min-h-screen w-full overflow-y-auto"
      style={{ background: "linear-gradient(180deg, #87CEEB 0%, #B8E6CF 50%, #E8F5E9 100%)" }}
    >
      <Decorations />
      <LoginTopBar onBack={onBack} />

      <main className="relative mx-auto flex w-full max-w-sm flex-col items-center px-4 pb-8">
        <div className="flex items-center justify-center rounded-full bg-white" style={{ width: 96, height: 96 }}>
          <img src={LOGO_URL} alt="Ximora" width={80} height={80} />
        </div>
        <h1 className="mt-3 text-2xl font-bold" style={{ color: "#2C3E50" }}>
          {t("appName", { ns: "common" })}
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
                onClick={() => form.switch_tab(id)}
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

          {form.error && (
            <div className="mb-3">
              <ErrorBox>{form.error}</ErrorBox>
            </div>
          )}

          <form noValidate onSubmit={submit} className="flex flex-col gap-3">
            <LabelledField id="login-email" label={t("email")} icon={<Mail size={16} />}>
              <input
                id="login-email"
                type="email"
                value={form.fields.email}
                placeholder={t("emailPlaceholder")}
                onChange={(e) => form.set_field("email", e.target.value)}
                className={FIELD_INPUT}
              />
            </LabelledField>
            <PasswordField
              id="login-password"
              label={t("password")}
              value={form.fields.password}
              placeholder={t("passwordPlaceholder")}
              onChange={(v) => form.set_field("password", v)}
            />
            {tab === "register" && <RegisterFields form={form} />}
            <CaptchaField form={form} />
            {tab === "register" && <EmailCodeField form={form} />}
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
              {form.supportEmail && <a href={`mailto:${form.supportEmail}`}>{form.supportEmail}</a>}
            </p>
          )}
        </section>
      </main>
    </div>
  );
}
