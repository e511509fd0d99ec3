import { Calendar, Gauge, Zap } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { UserInfo } from "@/api/types";
import { expiry_text, traffic_summary } from "@/features/vpn/lib/traffic";

interface TrafficCardProps {
  userInfo: UserInfo | null;
  formatTraffic: (bytes: number) => string;
}

export function TrafficCard({ userInfo, formatTraffic }: TrafficCardProps) {
  const { t } = useTranslation("home");
  const { total, used, remaining, percent, band } = traffic_summary(userInfo);
  const [number, unit] = userInfo ? formatTraffic(remaining).split(" ") : [t("account.traffic.loading"), "GB"];
  const expiry = userInfo?.expire_at ? expiry_text(userInfo.expire_at, Date.now()) : null;
  return (
    <section
      aria-label="流量概览"
      className="cartoon-card flex flex-col gap-2 p-5"
      style={{ border: `1px solid ${band.accent}4D`, boxShadow: `0 8px 20px ${band.accent}26` }}
    >
      <div className="flex items-center gap-2">
        <span className="rounded-lg p-1.5" style={{ background: `${band.accent}1A`, color: band.accent }} aria-hidden="true">
          <Gauge size={18} />
        </span>
        <div className="flex-1">
          <h2 className="text-sm font-bold">流量概览</h2>
          <p className="text-xs" style={{ color: "#7F8C8D" }}>
            {t("account.subtitle")}
          </p>
        </div>
        <span className="flex items-center gap-1 rounded-full px-2 text-xs" style={{ color: band.accent, background: `${band.accent}1A` }}>
          <Zap size={12} aria-hidden="true" />
          {band.label}
        </span>
      </div>
      <p>
        <span className="text-3xl font-bold">{number}</span> <span className="text-sm">{unit}</span>
      </p>
      <p className="text-xs" style={{ color: "#7F8C8D" }}>
        剩余可用流量 <span style={{ color: band.accent }}>{percent}%</span>
      </p>
      <div className="h-1 w-full rounded-full bg-gray-100">
        <div
          role="presentation"
          data-testid="traffic-bar"
          className="h-1 rounded-full"
          style={{ width: `${Math.min(100, percent)}%`, background: `linear-gradient(90deg, ${band.gradient})` }}
        />
      </div>
      <p className="text-xs" style={{ color: "#7F8C8D" }}>
        {userInfo ? `${formatTraffic(used)} / ${formatTraffic(total)} 已使用` : t("account.traffic.loading")}
      </p>
      {expiry && (
        <div className="flex items-center gap-2 rounded-xl p-2 text-xs" style={{ background: `${band.accent}1A` }}>
          <Calendar size={14} aria-hidden="true" style={{ color: band.accent }} />
          <span>有效期</span>
          <span className="ml-auto">{t(expiry.key, expiry.values)}</span>
        </div>
      )}
    </section>
  );
}
