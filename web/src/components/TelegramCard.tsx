import { Send } from "lucide-react";
import { useTranslation } from "react-i18next";
import { client_commands } from "@/api/client-commands";
import { log } from "@/lib/log";

export function TelegramCard({ telegramUrl }: { telegramUrl: string }) {
  const { t } = useTranslation("home");
  const open = () => {
    if (!telegramUrl) return;
    client_commands.open_url(telegramUrl).catch((reason) => log.error("打开 Telegram 链接失败:", reason));
  };
  return (
    <button
      type="button"
      onClick={open}
      className="flex w-full items-center gap-3 text-left"
      style={{ borderRadius: 18, background: "linear-gradient(90deg, #2AABEE, #229ED9)" }}
    >
      <Send size={20} aria-hidden="true" />
      <span className="flex flex-1 flex-col">
        <span className="text-sm font-bold">{t("telegram.title")}</span>
        <span className="text-xs opacity-80">{t("telegram.subtitle")}</span>
      </span>
      <span className="rounded-full bg-white/25 px-3 text-xs">{t("telegram.join")}</span>
    </button>
  );
}
