import { ShieldCheck } from "lucide-react";
import { useTranslation } from "react-i18next";
import { FIELD_INPUT, LabelledField } from "@/components/LabelledField";
import type { LoginForm } from "@/features/auth/hooks/useLoginForm";
import { captcha_src } from "@/features/auth/lib/validation";

// The captcha text beside its picture; a click on the picture loads a new one.
export function CaptchaField({ form }: { form: LoginForm }) {
  const { t } = useTranslation("login");
  return (
    <>
      <LabelledField id="login-captcha" label={t("captcha")} icon={<ShieldCheck size={16} />}>
        <input
          id="login-captcha"
          value={form.fields.captchaText}
          placeholder={t("captchaPlaceholder")}
          onChange={(e) => form.set_field("captchaText", e.target.value)}
          className={FIELD_INPUT}
        />
        {form.captcha && (
          <img
            src={captcha_src(form.captcha.captcha_image)}
            alt={t("captchaAlt")}
            title={t("captchaRefresh")}
            onClick={form.load_captcha}
            className="cursor-pointer"
            style={{ maxHeight: 44, maxWidth: 80 }}
          />
        )}
      </LabelledField>
      {form.captcha && (
        <p className="text-xs" style={{ color: "#7F8C8D" }}>
          {t("captchaRefresh")}
        </p>
      )}
    </>
  );
}
