import { Mail, UserPlus } from "lucide-react";
import { useTranslation } from "react-i18next";
import { FIELD_INPUT, LabelledField } from "@/components/LabelledField";
import { PasswordField } from "@/components/PasswordField";
import type { LoginForm } from "@/features/auth/hooks/useLoginForm";

// The registration tab's own fields above the captcha: confirmation and invite code.
export function RegisterFields({ form }: { form: LoginForm }) {
  const { t } = useTranslation("login");
  return (
    <>
      <PasswordField
        id="login-confirm"
        label={t("confirmPassword")}
        value={form.fields.confirm}
        placeholder={t("confirmPasswordPlaceholder")}
        onChange={(v) => form.set_field("confirm", v)}
      />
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
          value={form.inviteCode}
          placeholder={t("invitePlaceholder")}
          onChange={(e) => form.setInviteCode(e.target.value)}
          className={FIELD_INPUT}
        />
      </LabelledField>
    </>
  );
}

// The e-mail code, usable once a code was sent, with its send button.
export function EmailCodeField({ form }: { form: LoginForm }) {
  const { t } = useTranslation("login");
  const { busy, codeSent, sendDisabled } = form;
  return (
    <>
      <LabelledField id="login-email-code" label={t("emailCode")} icon={<Mail size={16} />}>
        <input
          id="login-email-code"
          value={form.fields.emailCode}
          disabled={!codeSent}
          placeholder={t("emailCodePlaceholder")}
          onChange={(e) => form.set_field("emailCode", e.target.value)}
          className={FIELD_INPUT}
        />
        <button
          type="button"
          disabled={sendDisabled}
          onClick={form.send_email_code}
          className="shrink-0 rounded-xl px-3 py-1 text-xs"
          style={sendDisabled ? { background: "#BDC3C7" } : undefined}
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
  );
}
