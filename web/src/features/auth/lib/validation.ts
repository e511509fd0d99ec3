// The log-in screen wants at least two letters after the last point; the binding page one.
const LOGIN_EMAIL = /^[\w.-]+@[\w.-]+\.[a-zA-Z]{2,}$/;
const BIND_EMAIL = /^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]+$/;

export const is_login_email = (email: string) => LOGIN_EMAIL.test(email);
export const is_bind_email = (email: string) => BIND_EMAIL.test(email);

export const is_password_length_ok = (password: string) => password.length >= 6 && password.length <= 12;

// Captcha images come as a data address or as bare Base64 PNG text.
export function captcha_src(image: string): string {
  return image.startsWith("data:image/") ? image : `data:image/png;base64,${image}`;
}

export function os_for_guest_device(ua: string): string {
  if (ua.includes("Win")) return "Windows";
  if (ua.includes("Mac")) return "macOS";
  return "Windows";
}
