import { is_login_email, is_password_length_ok } from "@/features/auth/lib/validation";

// The log-in form's checks, in the order the user meets them; each gives the key of the text
// to show, or null when the form may go to the client.

export interface LoginFields {
  email: string;
  password: string;
  confirm: string;
  emailCode: string;
  captchaText: string;
}

export function send_code_problem(fields: LoginFields, captcha_loaded: boolean): string | null {
  if (!fields.email) return "errors.enterEmail";
  if (!is_login_email(fields.email)) return "errors.invalidEmail";
  if (!captcha_loaded) return "errors.needCaptcha";
  if (!fields.captchaText) return "errors.enterCaptcha";
  return null;
}

export function login_problem(fields: LoginFields, captcha_loaded: boolean): string | null {
  if (!fields.email || !fields.password || !fields.captchaText) return "errors.fillAll";
  if (!is_login_email(fields.email)) return "errors.invalidEmail";
  if (!is_password_length_ok(fields.password)) return "errors.passwordLength";
  if (!captcha_loaded) return "errors.needCaptcha";
  return null;
}

export function registration_problem(fields: LoginFields, code_sent: boolean): string | null {
  if (!fields.email || !fields.password || !fields.confirm || !fields.emailCode) return "errors.fillAll";
  if (!is_login_email(fields.email)) return "errors.invalidEmail";
  if (!is_password_length_ok(fields.password)) return "errors.passwordLength";
  if (fields.confirm !== fields.password) return "errors.passwordMismatch";
  if (!code_sent) return "errors.sendEmailFirst";
  return null;
}
