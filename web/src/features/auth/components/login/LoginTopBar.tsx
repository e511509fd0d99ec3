import { ArrowLeft, Languages } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { LOCAL_KEYS, write_local } from "@/lib/storage";
import { log } from "@/lib/log";

// The back button and the language toggle above the log-in card.
export function LoginTopBar({ onBack }: { onBack?: () => void }) {
  const { t, i18n } = useTranslation("common");
  const [language, setLanguage] = useState(i18n.language || "zh");

  const toggle_language = () => {
    const next = language.startsWith("zh") ? "en" : "zh";
    i18n.changeLanguage(next).catch((reason) => log.warn("language switch failed:", reason));
    write_local(LOCAL_KEYS.language, next);
    setLanguage(next);
  };

  return (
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
        title={t("language.toggle")}
        className="flex items-center gap-1 rounded-full px-3 py-1 text-sm"
        style={{ background: "#FFFFFF", color: "#2C3E50" }}
      >
        <Languages size={16} aria-hidden="true" />
        {language.startsWith("zh") ? t("language.zh") : t("language.en")}
      </button>
    </div>
  );
}
