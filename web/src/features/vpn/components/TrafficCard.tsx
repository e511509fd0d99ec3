import { Calendar, Gauge, Zap } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { UserInfo } from "@/api/types";
import { Badge } from "@/components/Badge";
import { expiry_text, traffic_summary } from "@/features/vpn/lib/traffic";

interface TrafficCardProps {
  userInfo: UserInfo | null;
  formatTraffic: (bytes: number) => string;
  // The account could not be loaded: said instead of waiting for ever.
  failure?: string;
}

export function TrafficCard({ userInfo, formatTraffic, failure = "" }: TrafficCardProps) {
  const { t } = useTranslation("home");
  const { total, used, remaining, percent, band } = traffic_summary(userInfo);
  if (!userInfo) return <TrafficCardWaiting failure={failure} />;
  const [number, unit] = formatTraffic(remaining).split(" ");
  const expiry = userInfo.expire_at ? expiry_text(userInfo.expire_at, Date.now()) : null;
  return (
    <section
      aria-label="流量概览"
      className="cartoon-card flex flex-col gap-2 p-5"
      style={{ border: `1px solid ${band.accent}4D`, boxShadow: `0 8px 20px ${band.accent}26` }}
    >
      <CardHeading accent={band.accent}>
        <Badge colour={band.accent}>
          <Zap size={12} aria-hidden="true" />
          {band.label}
        </Badge>
      </CardHeading>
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
        {`${formatTraffic(used)} / ${formatTraffic(total)} 已使用`}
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

// Before the account is known: the card's frame with a still placeholder (no figures, no full
// bar), or the failure once loading gave up.
function TrafficCardWaiting({ failure }: { failure: string }) {
  const { t } = useTranslation("home");
  return (
    <section aria-label="流量概览" aria-busy={!failure} className="cartoon-card flex flex-col gap-2 p-5">
      <CardHeading accent="#4ECDC4" />
      {failure ? (
        <p role="alert" className="text-sm" style={{ color: "#FF6B6B" }}>
          {t("account.traffic.failed")}: {failure}
        </p>
      ) : (
        <>
          <p className="text-sm" style={{ color: "#7F8C8D" }}>
            {t("account.traffic.loading")}
          </p>
          <div aria-hidden="true" className="h-7 w-32 rounded-lg bg-gray-100" />
          <div aria-hidden="true" className="h-1 w-full rounded-full bg-gray-100" />
        </>
      )}
    </section>
  );
}

function CardHeading({ accent, children }: { accent: string; children?: React.ReactNode }) {
  const { t } = useTranslation("home");
  return (
    <div className="flex items-center gap-2">
      <span className="rounded-lg p-1.5" style={{ background: `${accent}1A`, color: accent }} aria-hidden="true">
        <Gauge size={18} />
      </span>
      <div className="flex-1">
        <h2 className="text-sm font-bold">流量概览</h2>
        <p className="text-xs" style={{ color: "#7F8C8D" }}>
          {t("account.subtitle")}
        </p>
      </div>
      {children}
    </div>
  );
}
