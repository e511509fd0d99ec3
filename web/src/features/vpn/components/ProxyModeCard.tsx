import { Rocket, Settings } from "lucide-react";
import { useTranslation } from "react-i18next";

export type ProxyMode = "smart1" | "smart2";

const OPTIONS = [
  { id: "smart1", Icon: Settings, accent: "#4ECDC4" },
  { id: "smart2", Icon: Rocket, accent: "#AA96DA" },
] as const;

export function ProxyModeCard({ mode, disabled, onChange }: { mode: ProxyMode; disabled: boolean; onChange: (m: ProxyMode) => void }) {
  const { t } = useTranslation("home");
  return (
    <section aria-label={t("proxy.title")} className="cartoon-card flex flex-col gap-2 p-5">
      <h2 className="text-sm font-bold">{t("proxy.title")}</h2>
      <div role="radiogroup" aria-label={t("proxy.title")} className="flex flex-col gap-2">
        {OPTIONS.map(({ id, Icon, accent }) => {
          const chosen = mode === id;
          return (
            <button
              key={id}
              type="button"
              role="radio"
              aria-checked={chosen}
              disabled={disabled}
              onClick={() => onChange(id)}
              className="flex items-center gap-3 text-left disabled:opacity-50"
              style={{
                background: chosen ? `${accent}1A` : "#FFFFFF",
                color: "#2C3E50",
                border: `2px solid ${chosen ? accent : "#E5E7EB"}`,
              }}
            >
              <span className="rounded-lg p-1.5" style={{ background: chosen ? accent : "#F3F4F6", color: chosen ? "#FFFFFF" : accent }} aria-hidden="true">
                <Icon size={16} />
              </span>
              <span className="flex flex-1 flex-col">
                <span className="text-sm font-semibold">{t(`proxy.${id}Title`)}</span>
                <span className="text-xs" style={{ color: "#7F8C8D" }}>
                  {t(`proxy.${id}Desc`)}
                </span>
              </span>
              <span aria-hidden="true" className="h-3 w-3 rounded-full" style={{ border: `2px solid ${accent}`, background: chosen ? accent : "transparent" }} />
            </button>
          );
        })}
      </div>
    </section>
  );
}
