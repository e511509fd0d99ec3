import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { client_commands } from "@/api/client-commands";
import type { UserInfo } from "@/api/types";
import { track_ui_event } from "@/lib/analytics";
import { TRACK_EVENTS } from "@/lib/constants";
import { failure_text } from "@/lib/error-text";
import { log } from "@/lib/log";

// The account and the Telegram link, fetched side by side at every mount.
export function useProfile() {
  // The tab's texts are Chinese in both languages.
  const { t } = useTranslation("common", { lng: "zh" });
  const [user, setUser] = useState<UserInfo | null>(null);
  const [telegramUrl, setTelegramUrl] = useState("");
  const [failure, setFailure] = useState("");
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    track_ui_event(TRACK_EVENTS.PAGE_PROFILE);
    client_commands
      .get_user_info()
      .then(setUser)
      .catch((reason) => {
        log.error("获取用户信息失败:", reason);
        setFailure(failure_text(reason, (key) => t(key)));
      });
    client_commands
      .get_app_config()
      .then((answer) => {
        const tg = answer?.configs?.find((c) => c.config_key === "tg")?.config_value;
        if (tg) setTelegramUrl(tg);
      })
      .catch((reason) => log.error("获取应用配置失败:", reason));
  }, []);

  return { user, telegramUrl, failure };
}
