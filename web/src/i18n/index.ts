import i18next, { type i18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "@/i18n/locales/en";
import { zh } from "@/i18n/locales/zh";
import { LOCAL_KEYS, read_local } from "@/lib/storage";

export type Language = "zh" | "en";

// Stored choice first; else the browser's language decides between Chinese and English.
export function initial_language(): Language {
  const stored = read_local(LOCAL_KEYS.language);
  if (stored === "zh" || stored === "en") return stored;
  const nav = navigator as Navigator & { userLanguage?: string };
  const browser = nav.language || nav.userLanguage || "";
  return browser.startsWith("zh") ? "zh" : "en";
}

export function init_translations(language: Language = initial_language()): i18n {
  void i18next.use(initReactI18next).init({
    resources: { zh, en },
    lng: language,
    fallbackLng: "en",
    ns: ["common", "home", "login"],
    defaultNS: "common",
    interpolation: { escapeValue: false },
    initAsync: false,
    returnNull: false,
  });
  return i18next;
}

export { i18next };
